#pragma once
// Cookie helpers by domain over the application's cookie stores: the shared network cookie
// jar (for every QNetworkAccessManager that uses it) and the web engine cookie stores of the
// application's web profiles, once attached.
//
// A domain selects the cookies of that domain and of its subdomains (with or without a
// leading dot, case-insensitively); an empty domain selects none; no domain selects every
// cookie. Cookie values are never printed or logged.
#include <QList>
#include <QNetworkCookie>
#include <QMutex>
#include <QNetworkCookieJar>
#include <QString>
#include <optional>

class QWebEngineCookieStore;

// The application's network cookie jar, safe from any thread. Share it with
// QNetworkAccessManager::setCookieJar(&jar) and then jar.setParent(nullptr): it lives as long
// as the process.
class TavloSharedCookieJar : public QNetworkCookieJar
{
    Q_OBJECT
public:
    static TavloSharedCookieJar &sharedInstance();

    QList<QNetworkCookie> cookiesForUrl(const QUrl &url) const override;
    bool setCookiesFromUrl(const QList<QNetworkCookie> &cookieList, const QUrl &url) override;
    bool insertCookie(const QNetworkCookie &cookie) override;
    bool updateCookie(const QNetworkCookie &cookie) override;
    bool deleteCookie(const QNetworkCookie &cookie) override;

    QList<QNetworkCookie> cookies() const; // every cookie, in store order

private:
    TavloSharedCookieJar();
    mutable QRecursiveMutex m_mutex;
};

class TavloHTTPCookieStorage
{
public:
    TavloHTTPCookieStorage() = delete;

    // One console line per selected cookie: its name, domain and path.
    static void printCookie(const std::optional<QString> &domain = std::nullopt);
    // Deletes the selected cookies from the jar and from every attached web engine store.
    static void deleteCookie(const std::optional<QString> &domain = std::nullopt);
    // A secure cookie for path "/" that expires in 365 days; nothing is stored without a name
    // or a domain.
    static void writeCookie(const QString &name, const QString &value, const QString &domain);

    // Adds a web engine store to the helpers (held weakly; GUI thread). Its cookies are
    // loaded and tracked from then on.
    static void attachWebEngineCookieStore(QWebEngineCookieStore *store);

    // The cookies the helpers know of, jar first, then each attached store.
    static QList<QNetworkCookie> allCookies();
    // Whether `domain` selects a cookie of `cookieDomain`.
    static bool domainSelects(const std::optional<QString> &domain, const QString &cookieDomain);
};
