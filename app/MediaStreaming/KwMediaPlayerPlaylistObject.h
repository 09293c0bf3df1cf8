#pragma once
// One item of the media player's playlist: a playable media address (a local file or a stream),
// the web page it came from and the title to show. A web item has no media address until its
// page has been looked up.
//
// "Nil" values: an empty QUrl is no address; a null QString (QString()) is no title. An empty
// but non-null title is a title that happens to be empty.
//
// Items live in std::shared_ptr: the playlist holds them, everybody else holds them weakly.
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <memory>

class KwMediaPlayerPlaylistObject
{
public:
    virtual ~KwMediaPlayerPlaylistObject() = default;

    virtual QUrl mediaURL() const = 0;
    virtual void setMediaURL(const QUrl &url) = 0;
    virtual QUrl webPageURL() const = 0;
    virtual QString title() const = 0;
    // A played flag: false at creation; nothing in the application sets it.
    virtual bool isPlayed() const = 0;
    virtual void setIsPlayed(bool played) = 0;
};
using KwMediaPlayerPlaylistObjectPtr = std::shared_ptr<KwMediaPlayerPlaylistObject>;

class KwMediaPlayerPlaylistObjectOSX : public KwMediaPlayerPlaylistObject
{
public:
    // Stores the values; userInfo becomes a copy of the given map. With neither address the
    // item keeps nothing at all: no title and an empty userInfo.
    KwMediaPlayerPlaylistObjectOSX(const QUrl &mediaURL, const QUrl &webPageURL, const QString &title,
                                   const QVariantMap &userInfo = {});
    static std::shared_ptr<KwMediaPlayerPlaylistObjectOSX> create(const QUrl &mediaURL, const QUrl &webPageURL,
                                                                  const QString &title,
                                                                  const QVariantMap &userInfo = {});

    QUrl mediaURL() const override;
    void setMediaURL(const QUrl &url) override;
    QUrl webPageURL() const override;
    QString title() const override;
    bool isPlayed() const override;
    void setIsPlayed(bool played) override;

    // The item's own copy of the dictionary it was made from (a page's video object).
    const QVariantMap &userInfo() const { return m_userInfo; }
    QVariantMap &userInfo() { return m_userInfo; }

    // For logs: "---", the title, the page address, the media address and "---", one a line;
    // a missing value reads "(null)".
    QString description() const;

private:
    QUrl m_mediaURL;
    QUrl m_webPageURL;
    QString m_title;
    bool m_isPlayed = false;
    QVariantMap m_userInfo;
};
