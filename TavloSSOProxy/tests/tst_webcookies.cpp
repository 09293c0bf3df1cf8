// Cookie helpers on a Qt WebEngine cookie store.
#include "TavloSSOProxy/Classes/TavloHTTPCookieStorage.h"
#include "TestSupport.h"
#include <QApplication>
#include <QDateTime>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QtTest>

namespace {

// The web engine wants shared contexts before the application object exists.
const bool sharedContexts = [] {
    // A namespace-scope constant is initialised before main runs, which puts this call ahead of
    // the application object.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    return true;
}();

QNetworkCookie cookie(const char *name, const QString &domain)
{
    QNetworkCookie c(name, "value");
    c.setDomain(domain);
    c.setPath("/");
    c.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
    return c;
}

} // namespace

// The slots run in declaration order and hand the store on to each other: five cookies after
// initTestCase, two after deleteByDomain, three once pref is written, none at the end. Moving or
// adding a slot changes the counts the later ones wait for.
class TestWebCookies : public QObject
{
    Q_OBJECT

    QWebEngineProfile *profile = nullptr;
    QStringList added;
    QStringList removed;

    // Sorted, because the comparisons below are with lists in alphabetical order.
    QStringList known()
    {
        QStringList names;
        for (const QNetworkCookie &c : TavloHTTPCookieStorage::allCookies())
            names << QString::fromUtf8(c.name());
        names.sort();
        return names;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(sharedContexts);
        profile = new QWebEngineProfile(this); // off the record
        // The store works once the profile's browser context is up: load a blank page.
        auto *page = new QWebEnginePage(profile, this);
        QSignalSpy loaded(page, &QWebEnginePage::loadFinished);
        page->setUrl(QUrl("about:blank"));
        QVERIFY(loaded.wait(15000));
        QWebEngineCookieStore *store = profile->cookieStore();
        // Connected before the first setCookie, so the lists hold what the web store itself
        // reports, independently of what TavloHTTPCookieStorage says.
        connect(store, &QWebEngineCookieStore::cookieAdded, this,
                [this](const QNetworkCookie &c) { added << QString::fromUtf8(c.name()); });
        connect(store, &QWebEngineCookieStore::cookieRemoved, this,
                [this](const QNetworkCookie &c) { removed << QString::fromUtf8(c.name()); });
        TavloHTTPCookieStorage::attachWebEngineCookieStore(store);
        TavloHTTPCookieStorage::attachWebEngineCookieStore(store); // once is enough
        // Three cookies belong to korvane.com: by bare host, by leading dot and by subdomain.
        // notkorvane.com merely ends in the same letters, so a plain suffix match would delete it
        // too and fail deleteByDomain.
        store->setCookie(cookie("bare", "korvane.com"), QUrl("https://korvane.com/"));
        store->setCookie(cookie("dotted", ".korvane.com"), QUrl("https://korvane.com/"));
        store->setCookie(cookie("sub", "auth.korvane.com"), QUrl("https://auth.korvane.com/"));
        store->setCookie(cookie("lookalike", "notkorvane.com"), QUrl("https://notkorvane.com/"));
        store->setCookie(cookie("other", "example.org"), QUrl("https://example.org/"));
        // Cookies are stored asynchronously, hence the wait. On a timeout the message shows the
        // reported names, then the known ones.
        const bool all = testsupport::waitFor([this] { return known().size() == 5; }, 15000);
        QVERIFY2(all, qPrintable(added.join(",") + " / " + known().join(",")));
    }

    void deleteByDomain()
    {
        TavloHTTPCookieStorage::deleteCookie(QString("korvane.com"));
        QVERIFY(testsupport::waitFor([this] { return removed.size() >= 3; }, 10000));
        // The wait ends at the third removal; the pause lets a wrong fourth one arrive and spoil
        // the exact comparison.
        QTest::qWait(200);
        removed.sort();
        QCOMPARE(removed, QStringList({"bare", "dotted", "sub"}));
        QCOMPARE(known(), QStringList({"lookalike", "other"}));
    }

    void writeReachesTheWebStore()
    {
        added.clear();
        TavloHTTPCookieStorage::writeCookie("pref", "dark", "www.korvane.com");
        QVERIFY(testsupport::waitFor([this] { return added.contains("pref"); }, 10000));
        // Starting from false, a cookie that is not found fails the check just like one that is
        // not secure.
        bool secure = false;
        for (const QNetworkCookie &c : TavloHTTPCookieStorage::allCookies()) {
            if (c.name() == "pref" && c.domain().contains("www.korvane.com"))
                secure = c.isSecure();
        }
        QVERIFY(secure);
    }

    void deleteAll()
    {
        // removed still holds the three names from deleteByDomain, which would satisfy the wait
        // for three at once. The three expected now are lookalike, other and pref.
        removed.clear();
        TavloHTTPCookieStorage::deleteCookie();
        QVERIFY(testsupport::waitFor([this] { return removed.size() >= 3; }, 10000));
        QTest::qWait(200);
        QVERIFY(removed.contains("lookalike") && removed.contains("other"));
        QVERIFY(known().isEmpty());
    }
};

TAVLO_GUI_TEST_MAIN(TestWebCookies)
#include "tst_webcookies.moc"
