#pragma once
// What a web window needs of parts of the application that live elsewhere, as small seams the
// application connects at start:
//
// - The media player: a diverting web window plays a page's playlist in an embedded media
//   streaming sub-view. KwWebWindowPlayer is what the window needs of that sub-view; the
//   factory makes one (null or an unset factory: the window has no player and plays nothing).
// - The host-control controller: a web window registers itself as a listener when its window
//   loads and leaves the list when it goes away; the hooks do the registering. The controller
//   then calls KwWebWindowController::hostControlRoleDidChange on role changes.
//
// GUI thread only.
#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>

class KwTavloWindowedSubViewController;
class KwTavloWindowedCustomViewControllerDelegate;
class KwWebWindowController;
class QObject;

// One playlist item as a page hands it over: media URL (empty for a web item whose source is
// still to be looked up), web page URL, title, and the page's dictionary of the item.
struct KwWebWindowPlaylistItem
{
    QUrl mediaURL;
    QUrl webPageURL;
    QString title;
    QVariantMap userInfo;
};

class KwWebWindowPlayer
{
public:
    virtual ~KwWebWindowPlayer() = default;
    // The sub-view the window shows in its content area. Destroying the player destroys it.
    virtual KwTavloWindowedSubViewController *viewController() const = 0;
    virtual void setIsVideoStreaming(bool isVideoStreaming) = 0;
    virtual void setIsLocalMedia(bool isLocalMedia) = 0;
    virtual void setPlaylist(const QList<KwWebWindowPlaylistItem> &playlist) = 0;
    // An index at or beyond the playlist's count is ignored by the player.
    virtual void setPlaylistCurrentIndex(qint64 index) = 0;
    virtual void mediaStreamingPlay(QObject *sender) = 0;

    // Makes the player sub-view (nib "KwTavloMediaStreamingViewController") with the window
    // controller as its delegate.
    using Factory = std::function<std::unique_ptr<KwWebWindowPlayer>(
        const QString &nibName, QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate)>;
    static void setFactory(Factory factory);
    static std::unique_ptr<KwWebWindowPlayer> make(const QString &nibName, QObject *delegateObject,
                                                   KwTavloWindowedCustomViewControllerDelegate *delegate);
};

class KwWebWindowHostControl
{
public:
    using Hook = std::function<void(KwWebWindowController *window)>;
    // `add` is called when a web window's window loads, `remove` when the window controller
    // goes away (inside its destructor: the window must not be called from `remove`). Until
    // hooks are set, windows join and leave the process's host-control controller; empty
    // hooks do nothing.
    static void setHooks(Hook add, Hook remove);
    static void addListener(KwWebWindowController *window);
    static void removeListener(KwWebWindowController *window);
};
