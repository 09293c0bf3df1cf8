#pragma once
// Reads the update feed (an RSS feed whose items name their versions) and tells the user when
// a version newer than this one is published. It never downloads or installs anything.
#include <QObject>
#include <QUrl>
#include <optional>

class QWidget;

class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    static UpdateChecker &sharedInstance();
    QUrl feedURL() const { return m_feedURL; }
    void setFeedURL(const QUrl &url) { m_feedURL = url; }

    // Fetches the feed. With `interactive`, "up to date" and failures are told as well;
    // otherwise only a newer version is. The alert is a sheet on `window` when given.
    void checkForUpdates(bool interactive, QWidget *window = nullptr);

    // The newest version the feed names (attributes or elements named "version" or
    // "shortVersionString" of its items); nothing when it names none or is not a feed.
    static std::optional<QString> newestVersionInFeed(const QByteArray &feed);

signals:
    // After each check: the newest published version (empty on failure) and whether it is newer.
    void checkFinished(const QString &newestVersion, bool isNewer);

private:
    UpdateChecker() = default;
    QUrl m_feedURL;
};
