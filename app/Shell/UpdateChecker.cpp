/*
 * Fetches the feed, picks the highest version its items name and compares it with the running
 * application's. The reply handler turns a transport error and an unusable feed into the same
 * missing value, then decides whether to show an alert and emits checkFinished() last. The feed
 * address has to be set before a check starts.
 */
#include "Shell/UpdateChecker.h"
#include "Shell/AppLog.h"
#include "core/AppInfo.h"
#include "core/Http.h"
#include "core/UrlQueries.h"
#include "ui/Alert.h"
#include <QPointer>
#include <QWidget>
#include <QXmlStreamReader>

UpdateChecker &UpdateChecker::sharedInstance()
{
    // Created on first use and never deleted, so no destructor runs at exit.
    static UpdateChecker *instance = new UpdateChecker;
    return *instance;
}

std::optional<QString> UpdateChecker::newestVersionInFeed(const QByteArray &feed)
{
    QXmlStreamReader xml(feed);
    std::optional<QString> newest;
    // Above zero while the reader is inside an item; version names elsewhere in the feed, such as
    // in the channel's header, are not considered.
    int itemDepth = 0;
    auto consider = [&](const QString &v) {
        const QString version = v.trimmed();
        if (version.isEmpty())
            return;
        if (!newest || core::isGreaterThanVersion(version, *newest))
            newest = version;
    };
    auto isVersionName = [](QStringView name) {
        // The reader gives names without their namespace prefix, so a prefixed attribute matches
        // as well as a plain one.
        return name == QLatin1String("shortVersionString") || name == QLatin1String("version");
    };
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (xml.name() == QLatin1String("item"))
                ++itemDepth;
            if (itemDepth > 0) {
                for (const QXmlStreamAttribute &a : xml.attributes()) {
                    if (isVersionName(a.name()))
                        consider(a.value().toString());
                }
                if (isVersionName(xml.name()))
                    consider(xml.readElementText(QXmlStreamReader::SkipChildElements));
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("item")) {
            --itemDepth;
        }
    }
    // Malformed XML discards everything, even versions already found before the error.
    if (xml.hasError())
        return std::nullopt;
    return newest;
}

void UpdateChecker::checkForUpdates(bool interactive, QWidget *window)
{
    // Held weakly because the window may be closed while the request runs; the alert then gets a
    // null parent.
    QPointer<QWidget> win(window);
    QPointer<UpdateChecker> self(this);
    const QString current = core::AppInfo::shortVersion();
    auto tell = [win](const QString &message, const QString &info) {
        ui::Alert alert;
        alert.messageText = message;
        alert.informativeText = info;
        alert.style = ui::AlertStyle::Informational;
        alert.addButton(QObject::tr("OK"));
        ui::beginSheet(alert, win);
    };
    core::Http::get(m_feedURL, [self, interactive, current, tell](const core::HttpResponse &r) {
        const std::optional<QString> newest = r.error ? std::nullopt : newestVersionInFeed(r.body);
        // An equal or older version in the feed is not newer, and an interactive check then
        // reports "up to date".
        const bool newer = newest && core::isGreaterThanVersion(*newest, current);
        if (r.error)
            qCInfo(lcApp) << "update check failed:" << *r.error;
        if (newer) {
            tell(tr("A new version of %1 is available.").arg(core::AppInfo::bundleName()),
                 tr("Version %1 is available; you have version %2.").arg(*newest, current));
        } else if (interactive) {
            // A missing version here stands for a failed request, malformed XML or a feed that
            // names none; the user sees one message for all three.
            if (newest)
                tell(tr("You're up to date."),
                     tr("%1 %2 is the newest version available.").arg(core::AppInfo::bundleName(), current));
            else
                tell(tr("Could not check for updates."), tr("The update information could not be read."));
        }
        if (self)
            emit self->checkFinished(newest.value_or(QString()), newer);
    });
}
