/*
 * Keeps, lists and edits cookies in two places: a process-wide network cookie jar and the web
 * engine stores attached to it. The jar is guarded by a mutex and can be used from any thread. A
 * web store offers no direct listing, so a tracker mirrors each one from its signals; trackers
 * have no lock and belong to the GUI thread. Reads therefore fetch the mirrored part through the
 * main queue, and writes and deletions change the jar at once but may reach the stores later. A
 * store has to be attached before its cookies take part.
 */
#include "TavloSSOProxy/Classes/TavloHTTPCookieStorage.h"
#include "TavloSSOProxy/Classes/TavloSSOLog.h"
#include "core/Dispatch.h"
#include "core/Log.h"
#include <QCoreApplication>
#include <QDateTime>
#include <QMutex>
#include <QPointer>
#include <QThread>
#include <QWebEngineCookieStore>

// ---- shared jar -------------------------------------------------------------------------

TavloSharedCookieJar::TavloSharedCookieJar() = default;

TavloSharedCookieJar &TavloSharedCookieJar::sharedInstance()
{
    // The jar is created on first use and never freed, so it remains usable while other static
    // objects are being destroyed.
    static TavloSharedCookieJar *jar = new TavloSharedCookieJar;
    return *jar;
}

QList<QNetworkCookie> TavloSharedCookieJar::cookiesForUrl(const QUrl &url) const
{
    QMutexLocker lock(&m_mutex);
    return QNetworkCookieJar::cookiesForUrl(url);
}

bool TavloSharedCookieJar::setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url)
{
    // The base method calls the virtual insertCookie for each accepted cookie, which locks again
    // on the same thread. This nesting needs a mutex that its owner may take twice; the base
    // insertCookie and updateCookie nest in the same way.
    QMutexLocker lock(&m_mutex);
    return QNetworkCookieJar::setCookiesFromUrl(cookieList, url);
}

bool TavloSharedCookieJar::insertCookie(const QNetworkCookie &cookie)
{
    QMutexLocker lock(&m_mutex);
    return QNetworkCookieJar::insertCookie(cookie);
}

bool TavloSharedCookieJar::updateCookie(const QNetworkCookie &cookie)
{
    QMutexLocker lock(&m_mutex);
    return QNetworkCookieJar::updateCookie(cookie);
}

bool TavloSharedCookieJar::deleteCookie(const QNetworkCookie &cookie)
{
    QMutexLocker lock(&m_mutex);
    return QNetworkCookieJar::deleteCookie(cookie);
}

QList<QNetworkCookie> TavloSharedCookieJar::cookies() const
{
    QMutexLocker lock(&m_mutex);
    return allCookies();
}

// ---- web engine stores ------------------------------------------------------------------

namespace {

// Mirrors the cookies of one web engine store (GUI thread only).
class WebStoreTracker : public QObject
{
public:
    // The store is the parent, so the tracker dies with it and the QPointers in trackers() turn
    // null.
    explicit WebStoreTracker(QWebEngineCookieStore *store) : QObject(store), store(store)
    {
        connect(store, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie &cookie) {
            // A changed cookie is announced as added again, so the old entry goes first to keep
            // one entry per identity.
            removeMatching(cookie);
            cookies.append(cookie);
        });
        connect(store, &QWebEngineCookieStore::cookieRemoved, this,
                [this](const QNetworkCookie &cookie) { removeMatching(cookie); });
        // Called after both connections, because the cookies already stored are reported through
        // cookieAdded.
        store->loadAllCookies();
    }

    void removeMatching(const QNetworkCookie &cookie)
    {
        // Identity is name, domain and path; the value is not compared, so a cookie with a new
        // value still matches its old entry.
        cookies.removeIf([&](const QNetworkCookie &known) { return known.hasSameIdentifier(cookie); });
    }

    QPointer<QWebEngineCookieStore> store;
    QList<QNetworkCookie> cookies;
};

QList<QPointer<WebStoreTracker>> &trackers()
{
    static QList<QPointer<WebStoreTracker>> list;
    return list;
}

// Runs `block` on the GUI thread: at once when already there, else queued.
void onMain(std::function<void()> block)
{
    // Without an application object the block runs in place on the current thread instead of being
    // queued.
    if (!QCoreApplication::instance() || core::MainQueue::isCurrent())
        block();
    else
        core::MainQueue::async(std::move(block));
}

QString normalizedDomain(QString domain)
{
    domain = domain.trimmed().toLower();
    while (domain.startsWith(QLatin1Char('.')))
        domain.remove(0, 1);
    return domain;
}

QString cookieLine(const QNetworkCookie &cookie)
{
    // The value is left out, so printed lines do not reveal it.
    return QStringLiteral("Cookie: name=%1 domain=%2 path=%3")
        .arg(QString::fromUtf8(cookie.name()), cookie.domain(), cookie.path());
}

QList<QNetworkCookie> selected(const QList<QNetworkCookie> &cookies, const std::optional<QString> &domain)
{
    QList<QNetworkCookie> result;
    for (const QNetworkCookie &cookie : cookies) {
        if (TavloHTTPCookieStorage::domainSelects(domain, cookie.domain()))
            result.append(cookie);
    }
    return result;
}

QList<QNetworkCookie> webCookies()
{
    QList<QNetworkCookie> result;
    for (const QPointer<WebStoreTracker> &tracker : trackers()) {
        if (tracker)
            result += tracker->cookies;
    }
    return result;
}

} // namespace

bool TavloHTTPCookieStorage::domainSelects(const std::optional<QString> &domain, const QString &cookieDomain)
{
    if (!domain)
        return true;
    const QString wanted = normalizedDomain(*domain);
    // A domain that is blank or just dots selects nothing, while an absent one selects everything;
    // this keeps a blank argument from clearing all cookies.
    if (wanted.isEmpty())
        return false;
    const QString host = normalizedDomain(cookieDomain);
    // The added dot makes the match stop at a label boundary: "korvane.com" selects
    // "cloud.korvane.com" but not "mykorvane.com".
    return host == wanted || host.endsWith(QLatin1Char('.') + wanted);
}

void TavloHTTPCookieStorage::attachWebEngineCookieStore(QWebEngineCookieStore *store)
{
    if (!store)
        return;
    trackers().removeIf([](const QPointer<WebStoreTracker> &tracker) { return tracker.isNull(); });
    // Attaching the same store twice has no effect; a second tracker would list its cookies twice.
    for (const QPointer<WebStoreTracker> &tracker : trackers()) {
        if (tracker->store == store)
            return;
    }
    trackers().append(new WebStoreTracker(store));
}

QList<QNetworkCookie> TavloHTTPCookieStorage::allCookies()
{
    QList<QNetworkCookie> result = TavloSharedCookieJar::sharedInstance().cookies();
    // A sync to the main queue from the main thread would wait for itself, so that case reads
    // directly. Other threads block until the main thread has run the block. A cookie held by both
    // the jar and a store appears twice in the result.
    if (!QCoreApplication::instance() || core::MainQueue::isCurrent())
        result += webCookies();
    else
        core::DispatchQueue::main()->sync([&] { result += webCookies(); });
    return result;
}

void TavloHTTPCookieStorage::printCookie(const std::optional<QString> &domain)
{
    for (const QNetworkCookie &cookie : selected(allCookies(), domain))
        core::consoleLine(cookieLine(cookie));
}

void TavloHTTPCookieStorage::deleteCookie(const std::optional<QString> &domain)
{
    TavloSharedCookieJar &jar = TavloSharedCookieJar::sharedInstance();
    // Iterates over a copied list, so deleting from the jar does not disturb the loop.
    for (const QNetworkCookie &cookie : selected(jar.cookies(), domain)) {
        qCDebug(lcTavloSSO).noquote() << "deleting cookie" << cookie.name() << "of" << cookie.domain();
        jar.deleteCookie(cookie);
    }
    onMain([domain] {
        for (const QPointer<WebStoreTracker> &tracker : trackers()) {
            if (!tracker || !tracker->store)
                continue;
            for (const QNetworkCookie &cookie : selected(tracker->cookies, domain)) {
                qCDebug(lcTavloSSO).noquote() << "deleting web cookie" << cookie.name() << "of" << cookie.domain();
                tracker->store->deleteCookie(cookie);
                // Updates the mirror at once, so a listing made before the store's cookieRemoved
                // signal no longer shows the cookie; the later signal then finds nothing to
                // remove.
                tracker->removeMatching(cookie);
            }
        }
    });
}

void TavloHTTPCookieStorage::writeCookie(const QString &name, const QString &value, const QString &domain)
{
    if (name.isEmpty() || domain.trimmed().isEmpty())
        return;
    QNetworkCookie cookie(name.toUtf8(), value.toUtf8());
    // The domain is kept as passed: in the jar a leading dot also matches subdomains, while a bare
    // host matches only itself.
    cookie.setDomain(domain);
    cookie.setPath(QStringLiteral("/"));
    cookie.setSecure(true);
    // 31536000 seconds are 365 days; without an expiry date this would be a session cookie.
    cookie.setExpirationDate(QDateTime::currentDateTimeUtc().addSecs(31536000));
    TavloSharedCookieJar::sharedInstance().insertCookie(cookie);
    onMain([cookie, domain] {
        const QUrl origin(QStringLiteral("https://") + normalizedDomain(domain) + QLatin1Char('/'));
        for (const QPointer<WebStoreTracker> &tracker : trackers()) {
            if (tracker && tracker->store)
                tracker->store->setCookie(cookie, origin);
        }
    });
}
