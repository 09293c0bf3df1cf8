/*
 * Lets a web window drive the media streaming view through the KwWebWindowPlayer interface: each
 * call is passed on to one KwTavloMediaStreamingViewController, and does nothing once that view is
 * gone. setPlaylist turns the window's plain entries into shared playlist items, in the same
 * order. installWebWindowPlayer registers the factory that makes these adapters; without the web
 * windows only a version answering false is built.
 */
#include "MediaStreaming/KwMediaStreamingWebWindowPlayer.h"
#include "MediaStreaming/KwTavloMediaStreamingViewController.h"

#ifdef TAVLO_MEDIA_STREAMING_WEB_WINDOW_PLAYER

KwMediaStreamingWebWindowPlayer::KwMediaStreamingWebWindowPlayer(QObject *delegateObject,
                                                                 KwTavloWindowedCustomViewControllerDelegate *delegate)
    : m_player(new KwTavloMediaStreamingViewController(delegateObject, delegate))
{
}

KwMediaStreamingWebWindowPlayer::~KwMediaStreamingWebWindowPlayer()
{
    // If something else destroyed the view first, the QPointer reads null and this delete does
    // nothing.
    delete m_player.data();
}

KwTavloWindowedSubViewController *KwMediaStreamingWebWindowPlayer::viewController() const
{
    return m_player.data();
}

void KwMediaStreamingWebWindowPlayer::setIsVideoStreaming(bool isVideoStreaming)
{
    if (m_player)
        m_player->setIsVideoStreaming(isVideoStreaming);
}

void KwMediaStreamingWebWindowPlayer::setIsLocalMedia(bool isLocalMedia)
{
    if (m_player)
        m_player->setIsLocalMedia(isLocalMedia);
}

void KwMediaStreamingWebWindowPlayer::setPlaylist(const QList<KwWebWindowPlaylistItem> &playlist)
{
    if (!m_player)
        return;
    KwTavloMediaStreamingViewController::Playlist items;
    for (const KwWebWindowPlaylistItem &entry : playlist)
        items << KwMediaPlayerPlaylistObjectOSX::create(entry.mediaURL, entry.webPageURL, entry.title, entry.userInfo);
    m_player->setPlaylist(items);
}

void KwMediaStreamingWebWindowPlayer::setPlaylistCurrentIndex(qint64 index)
{
    // The sign is checked before the cast, since -1 would turn into the largest std::size_t.
    if (m_player && index >= 0)
        m_player->setPlaylistCurrentIndex(std::size_t(index));
}

void KwMediaStreamingWebWindowPlayer::mediaStreamingPlay(QObject *sender)
{
    if (m_player)
        m_player->mediaStreamingPlay(sender);
}

bool mediastreaming::installWebWindowPlayer()
{
    KwWebWindowPlayer::setFactory([](const QString &, QObject *delegateObject,
                                     KwTavloWindowedCustomViewControllerDelegate *delegate) {
        return std::unique_ptr<KwWebWindowPlayer>(new KwMediaStreamingWebWindowPlayer(delegateObject, delegate));
    });
    return true;
}

#else

bool mediastreaming::installWebWindowPlayer()
{
    return false;
}

#endif
