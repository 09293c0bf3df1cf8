/*
 * Holds one playlist entry: a media address, a web page address, a title, extra user data and a
 * played mark. The addresses and title come in through the constructor or create(); afterwards the
 * setters here change only the media address and the mark.
 */
#include "MediaStreaming/KwMediaPlayerPlaylistObject.h"
#include <QStringList>

KwMediaPlayerPlaylistObjectOSX::KwMediaPlayerPlaylistObjectOSX(const QUrl &mediaURL, const QUrl &webPageURL,
                                                               const QString &title, const QVariantMap &userInfo)
{
    // With neither address the title and user data are dropped too. create() still returns an
    // object, not null, so callers must look at the addresses.
    if (mediaURL.isEmpty() && webPageURL.isEmpty())
        return;
    m_mediaURL = mediaURL;
    m_webPageURL = webPageURL;
    m_title = title;
    m_userInfo = userInfo;
}

std::shared_ptr<KwMediaPlayerPlaylistObjectOSX>
KwMediaPlayerPlaylistObjectOSX::create(const QUrl &mediaURL, const QUrl &webPageURL, const QString &title,
                                       const QVariantMap &userInfo)
{
    return std::make_shared<KwMediaPlayerPlaylistObjectOSX>(mediaURL, webPageURL, title, userInfo);
}

QUrl KwMediaPlayerPlaylistObjectOSX::mediaURL() const { return m_mediaURL; }
void KwMediaPlayerPlaylistObjectOSX::setMediaURL(const QUrl &url) { m_mediaURL = url; }
QUrl KwMediaPlayerPlaylistObjectOSX::webPageURL() const { return m_webPageURL; }
QString KwMediaPlayerPlaylistObjectOSX::title() const { return m_title; }
bool KwMediaPlayerPlaylistObjectOSX::isPlayed() const { return m_isPlayed; }
void KwMediaPlayerPlaylistObjectOSX::setIsPlayed(bool played) { m_isPlayed = played; }

// Five lines between "---" marks. An empty address prints as "(null)", but a title does so only
// when null; an empty one leaves a blank line.
QString KwMediaPlayerPlaylistObjectOSX::description() const
{
    const QString none = QStringLiteral("(null)");
    auto url = [&none](const QUrl &u) { return u.isEmpty() ? none : u.toString(); };
    return QStringList{QStringLiteral("---"), m_title.isNull() ? none : m_title, url(m_webPageURL),
                       url(m_mediaURL), QStringLiteral("---")}
        .join(QLatin1Char('\n'));
}
