#pragma once
// Shared pieces of the media player's tests: a host window that records what the player asks
// of it, and playlist shorthands.
#include "MediaStreaming/KwTavloMediaStreamingViewController.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPushButton>
#include <QStringList>

namespace mediatest {

// A web window as the player sees it: records the indicator texts and the sub-views asked for.
class RecordingHost : public QObject, public KwTavloWindowedCustomViewControllerDelegate
{
public:
    QStringList indicators;
    QStringList shown;
    QWidget *currentWindow() const override { return nullptr; }
    KwTavloWindowedSubViewController *currentViewController() const override { return nullptr; }
    void windowWillShowInidcatorText(const QString &text, bool autoDismiss, QObject *) override
    {
        indicators << (autoDismiss ? text : text + QStringLiteral(" (stays)"));
    }
    void windowWillDismissIndicator(QObject *) override {}
    void showViewController(const QString &identifier, QObject *) override { shown << identifier; }
};

// With TAVLO_SCREENSHOT_DIR set, saves the widget there as <name>.png.
inline void screenshot(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("TAVLO_SCREENSHOT_DIR");
    if (!dir.isEmpty())
        widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Picks a file in an open panel and presses its open button.
inline void choose(QFileDialog *panel, const QString &path)
{
    panel->selectFile(path);
    // While the name field has the focus, selectFile() leaves its text alone: type it.
    if (auto *name = panel->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
        name->setText(path);
    QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
}

inline KwMediaPlayerPlaylistObjectPtr item(const QUrl &media, const QUrl &page = {}, const QString &title = {})
{
    return KwMediaPlayerPlaylistObjectOSX::create(media, page, title);
}

inline KwTavloMediaStreamingViewController::Playlist webPlaylist(const QStringList &pages)
{
    KwTavloMediaStreamingViewController::Playlist list;
    for (const QString &page : pages)
        list << item(QUrl(), QUrl(page), page.section(QLatin1Char('/'), -1));
    return list;
}

} // namespace mediatest
