#pragma once
// Typed readers over the playlist and video dictionaries that page scripts send. A dictionary
// is a playlist object when its "playlist" value is an array, else a video object. No reader
// fails: a missing key, null or a value of another kind gives nothing, false or 0.
//   QuenrelDictionary(reply).firstObjectSrc()
#include <QDateTime>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <optional>

class QuenrelDictionary
{
public:
    explicit QuenrelDictionary(const QVariantMap &dictionary) : m_d(dictionary) {}
    // A value that is no dictionary reads as an empty one.
    explicit QuenrelDictionary(const QVariant &value);

    bool isPlaylist() const;
    std::optional<QVariantList> playlist() const;
    // Lists decoded from page messages are always ours to change, so this is `playlist`.
    std::optional<QVariantList> mutablePlaylist() const;
    qint64 totolItem() const;
    bool isPlaylistRepeatAll() const;
    bool playlistStatus() const;
    std::optional<QDateTime> playlistUpdateTime() const;
    std::optional<QString> firstObjectSrc() const;
    std::optional<QVariantMap> proxyError() const;
    qint64 startIndex() const;
    bool isVideoObject() const;
    std::optional<QString> videoImageURLString() const;
    std::optional<QString> videoSourceType() const;
    std::optional<QString> videoTitle() const;
    std::optional<QString> videoURLString() const;
    std::optional<QString> videoSrcString() const;
    std::optional<QString> videoPageString() const;

private:
    std::optional<QString> videoString(const QString &key) const;
    bool truth(const QString &key) const;
    QVariantMap m_d;
};
