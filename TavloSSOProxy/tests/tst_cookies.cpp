// Cookie helpers on the application's network cookie jar.
#include "TavloSSOProxy/Classes/TavloHTTPCookieStorage.h"
#include "TestSupport.h"
#include "core/Log.h"
#include <QDateTime>
#include <QtTest>

namespace {

// Builds a persistent cookie, valid for one day on the whole site. The domain is stored as given,
// with or without a leading dot, because that difference matters for matching.
QNetworkCookie cookie(const char *name, const QString &domain, const char *value = "v")
{
    QNetworkCookie c(name, value);
    c.setDomain(domain);
    c.setPath("/");
    c.setExpirationDate(QDateTime::currentDateTimeUtc().addDays(1));
    return c;
}

// Sorted, so that comparisons do not depend on the order in which the jar returns its cookies.
QStringList namesIn(const QList<QNetworkCookie> &cookies)
{
    QStringList names;
    for (const QNetworkCookie &c : cookies)
        names.append(QString::fromUtf8(c.name()));
    names.sort();
    return names;
}

} // namespace

class TestCookies : public QObject
{
    Q_OBJECT

    TavloSharedCookieJar &jar() { return TavloSharedCookieJar::sharedInstance(); }

private slots:
    // The jar is shared by the whole process, so it is emptied before each test and row and then
    // filled with eight cookies. Two are near misses: notkorvane.com ends with the right text but
    // not at a label boundary, and korvane.com.evil.test only starts with it.
    void init()
    {
        TavloHTTPCookieStorage::deleteCookie(std::nullopt);
        QVERIFY(jar().cookies().isEmpty());
        for (const QNetworkCookie &c :
             {cookie("bare", "korvane.com"), cookie("dotted", ".korvane.com"), cookie("sub", "auth.korvane.com"),
              cookie("deep", ".a.b.korvane.com"), cookie("upper", "Cloud.Korvane.COM"),
              cookie("lookalike", "notkorvane.com"), cookie("suffix", "korvane.com.evil.test"),
              cookie("other", "example.org")})
            QVERIFY(jar().insertCookie(c));
    }

    void domainSelection_data()
    {
        // An invalid QVariant means "no domain given" and selects everything, unlike the empty
        // string, which selects nothing.
        QTest::addColumn<QVariant>("domain");
        QTest::addColumn<QStringList>("deleted");
        QTest::newRow("all") << QVariant() << QStringList({"bare", "deep", "dotted", "lookalike", "other", "sub",
                                                            "suffix", "upper"});
        QTest::newRow("domain and subdomains") << QVariant("korvane.com")
                                               << QStringList({"bare", "deep", "dotted", "sub", "upper"});
        QTest::newRow("leading dot") << QVariant(".korvane.com")
                                     << QStringList({"bare", "deep", "dotted", "sub", "upper"});
        QTest::newRow("a subdomain only") << QVariant("auth.korvane.com") << QStringList({"sub"});
        QTest::newRow("case-insensitive") << QVariant("CLOUD.korvane.com") << QStringList({"upper"});
        QTest::newRow("empty selects none") << QVariant("") << QStringList();
        // The text vane.com ends korvane.com but begins in the middle of a label; a plain suffix
        // test would wrongly match it.
        QTest::newRow("part of a label selects none") << QVariant("vane.com") << QStringList();
    }
    void domainSelection()
    {
        QFETCH(QVariant, domain);
        QFETCH(QStringList, deleted);
        const QStringList before = namesIn(jar().cookies());
        TavloHTTPCookieStorage::deleteCookie(domain.isValid() ? std::optional<QString>(domain.toString())
                                                              : std::nullopt);
        // Checks what survives rather than what went, so deleting too much fails as well. For
        // auth.korvane.com only "sub" goes and seven cookies must remain.
        QStringList expected = before;
        for (const QString &name : deleted)
            expected.removeOne(name);
        QCOMPARE(namesIn(jar().cookies()), expected);
    }

    void printShowsNoValues()
    {
        jar().insertCookie(cookie("session", "auth.korvane.com", "VALUE-SECRET-9"));
        core::ConsoleCapture capture;
        TavloHTTPCookieStorage::printCookie(QString("auth.korvane.com"));
        const QStringList lines = capture.lines();
        // One line for each cookie of that domain: "sub" from init and the "session" just added.
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines.join('\n').contains("name=session domain=auth.korvane.com path=/"));
        QVERIFY(!lines.join('\n').contains("VALUE-SECRET-9"));
        capture.clear();
        TavloHTTPCookieStorage::printCookie();
        // Without a domain every cookie is printed: the eight from init plus "session".
        QCOMPARE(capture.lines().size(), 9);
    }

    void writeCookie()
    {
        // Taken before the call, so the lifetime measured below can only be off by the time the
        // call needs and by rounding to seconds.
        const QDateTime before = QDateTime::currentDateTimeUtc();
        TavloHTTPCookieStorage::writeCookie("pref", "dark", "www.korvane.com");
        QNetworkCookie written;
        for (const QNetworkCookie &c : jar().cookies()) {
            if (c.name() == "pref")
                written = c;
        }
        QCOMPARE(written.value(), QByteArray("dark"));
        QCOMPARE(written.domain(), QString("www.korvane.com"));
        QCOMPARE(written.path(), QString("/"));
        QVERIFY(written.isSecure());
        QVERIFY(!written.isSessionCookie());
        const qint64 lifetime = before.secsTo(written.expirationDate());
        // 31536000 s is 365 days of 86400 s; five seconds either way are tolerated.
        QVERIFY2(lifetime >= 31536000 - 5 && lifetime <= 31536000 + 5, qPrintable(QString::number(lifetime)));
        // Secure: sent over https only.
        QCOMPARE(namesIn(jar().cookiesForUrl(QUrl("https://www.korvane.com/x"))), QStringList({"dotted", "pref"}));
        // Over https "dotted" goes along because a domain with a leading dot covers subdomains,
        // while "bare" matches its exact host only. Over http the secure "pref" must be held back.
        QVERIFY(!namesIn(jar().cookiesForUrl(QUrl("http://www.korvane.com/x"))).contains("pref"));

        // An empty name or an empty domain must leave the jar as it was.
        const int count = jar().cookies().size();
        TavloHTTPCookieStorage::writeCookie("", "x", "korvane.com");
        TavloHTTPCookieStorage::writeCookie("n", "x", "");
        QCOMPARE(jar().cookies().size(), count);
    }
};

TAVLO_TEST_MAIN(TestCookies)
#include "tst_cookies.moc"
