#pragma once
// The media player as the web windows' player: a diverting web window plays the playlists its
// page sends in one of these. installWebWindowPlayer() makes the web windows use it; it is
// there whether or not the web windows are built into the application (without them it
// installs nothing and answers false).
#if __has_include("WebWindows/KwWebWindowSeams.h")
#define TAVLO_MEDIA_STREAMING_WEB_WINDOW_PLAYER 1
#include "WebWindows/KwWebWindowSeams.h"
#include <QPointer>

#include "MediaStreaming/KwTavloMediaStreamingViewController.h"

class KwMediaStreamingWebWindowPlayer : public KwWebWindowPlayer
{
public:
    KwMediaStreamingWebWindowPlayer(QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate);
    // Destroys the player's sub-view.
    ~KwMediaStreamingWebWindowPlayer() override;

    KwTavloWindowedSubViewController *viewController() const override;
    KwTavloMediaStreamingViewController *player() const { return m_player; }
    void setIsVideoStreaming(bool isVideoStreaming) override;
    void setIsLocalMedia(bool isLocalMedia) override;
    // One playlist item per entry, the entry's dictionary as the item's user info.
    void setPlaylist(const QList<KwWebWindowPlaylistItem> &playlist) override;
    // A negative index is past every playlist's end: ignored, like one past the end.
    void setPlaylistCurrentIndex(qint64 index) override;
    void mediaStreamingPlay(QObject *sender) override;

private:
    QPointer<KwTavloMediaStreamingViewController> m_player;
};
#endif

namespace mediastreaming {
// Makes the web windows play their pages' playlists in this player; false when the
// application has no web windows. GUI thread.
bool installWebWindowPlayer();
} // namespace mediastreaming
