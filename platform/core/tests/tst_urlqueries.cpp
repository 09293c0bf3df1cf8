/*
 * Checks the text rules for addresses, media extensions, query strings, version numbers and
 * locales, one table for each group. Qt Test calls the function with the _data suffix first to
 * fill the table, then runs its partner once for each row, where QFETCH reads a column and QTEST
 * compares a result with the named column. A new case therefore needs just a new row. The
 * functions under test get only their arguments, and no row depends on another.
 */
#include "TestSupport.h"
#include "core/UrlQueries.h"

#include <QtTest>

class TestUrlQueries : public QObject
{
    Q_OBJECT

private slots:
    void validWebURL_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("http") << "http://example.com" << true;
        QTest::newRow("https with path and query") << "https://example.com/a/b?c=d#e" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://Example.COM/" << true;
        // An address without a scheme counts as valid when its host looks like a domain, an IPv4
        // address or localhost.
        QTest::newRow("bare domain") << "example.com" << true;
        QTest::newRow("bare domain with path") << "www.example.co.uk/path?q=1" << true;
        QTest::newRow("bare ip and port") << "127.0.0.1:8080/index.html" << true;
        // The text before the colon could be read as a scheme, as in the "javascript" row below,
        // yet here it is a host with a port.
        QTest::newRow("bare localhost") << "localhost:3000" << true;
        QTest::newRow("surrounding blanks") << "  example.com  " << true;
        // A single label is accepted only because the scheme is given; "weather" alone is refused.
        QTest::newRow("single label with scheme") << "http://printer/status" << true;
        QTest::newRow("ipv6 with scheme") << "http://[::1]:8080/" << true;
        QTest::newRow("idn") << "bücher.de" << true;
        QTest::newRow("single word") << "weather" << false;
        QTest::newRow("two words") << "hello world" << false;
        QTest::newRow("domain and words") << "example.com is nice" << false;
        // A numeric last label cannot be a top-level domain, so version and decimal numbers are
        // not taken for hosts.
        QTest::newRow("numeric tld") << "version.2" << false;
        QTest::newRow("decimal number") << "3.14" << false;
        QTest::newRow("short ipv4 typed alone") << "127.1" << false;
        // The query must be cut off before the host is judged, or its text would hide that the
        // host is just 1.5.
        QTest::newRow("number with query") << "1.5?x=1" << false;
        QTest::newRow("ipv4 part out of range") << "127.0.0.256" << false;
        // A port has 16 bits, so 65535 is the highest one and 99999 is refused.
        QTest::newRow("invalid port") << "http://example.com:99999/" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blank") << "   " << false;
        QTest::newRow("ftp") << "ftp://example.com/file" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("data") << "data:text/html,<b>x</b>" << false;
        QTest::newRow("mailto") << "mailto:a@example.com" << false;
        QTest::newRow("scheme without host") << "http://" << false;
        QTest::newRow("absolute path") << "/home/user/file.html" << false;
        QTest::newRow("bad host characters") << "http://exa mple.com" << false;
        // Typed without a scheme, this looks like a mail address and not like a user name in front
        // of a host.
        QTest::newRow("user at host typed alone") << "user@example.com" << false;
        QTest::newRow("control character") << "http://example.com/\x01" << false;
    }

    void validWebURL()
    {
        QFETCH(QString, text);
        QTEST(core::isValidWebURL(text), "valid");
    }

    void mediaByExtension_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("movie");
        QTest::addColumn<bool>("audio");
        QTest::newRow("mp4 url") << "http://host/v/clip.mp4" << true << false;
        QTest::newRow("upper case") << "https://host/CLIP.MOV" << true << false;
        // The extension comes from the path. The query ends in .mp3, but the clip is still a movie
        // and not audio.
        QTest::newRow("query ignored") << "http://host/clip.mkv?token=abc.mp3" << true << false;
        QTest::newRow("fragment ignored") << "http://host/song.mp3#t=10" << false << true;
        QTest::newRow("extension only in query") << "http://host/play?file=a.mp4" << false << false;
        QTest::newRow("local path") << "/home/u/Music/Track 01.flac" << false << true;
        QTest::newRow("file url") << "file:///home/u/Videos/a%20b.webm" << true << false;
        QTest::newRow("relative with query") << "movie.avi?x=1" << true << false;
        QTest::newRow("m3u8 is neither") << "http://host/live.m3u8" << false << false;
        QTest::newRow("html") << "http://host/index.html" << false << false;
        // Only the last path segment counts, so a folder name with a media extension does not make
        // the page a movie.
        QTest::newRow("dot in folder only") << "http://host/v1.mp4/page" << false << false;
        // A leading dot marks a hidden file, so "mp3" is its name here and not its extension.
        QTest::newRow("hidden file") << "/home/u/.mp3" << false << false;
        // The host ends in .mp4, but there is no path to take an extension from.
        QTest::newRow("no path") << "http://example.mp4" << false << false;
        QTest::newRow("empty") << "" << false << false;
    }

    void mediaByExtension()
    {
        QFETCH(QString, text);
        // Both predicates run on each row, so a text wrongly accepted by the other one is noticed
        // as well.
        QTEST(core::isMovieURL(text), "movie");
        QTEST(core::isAudioURL(text), "audio");
    }

    void correctedURL_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("corrected");
        QTest::newRow("bare domain") << "example.com/a" << "http://example.com/a";
        // Blanks and line ends around the text are removed before anything else is decided.
        QTest::newRow("trimmed") << "  https://example.com \n" << "https://example.com";
        QTest::newRow("kept") << "http://example.com/x?y=1" << "http://example.com/x?y=1";
        // The text already has its two slashes, so only "http:" is put in front.
        QTest::newRow("scheme-relative") << "//cdn.example.com/f.zip" << "http://cdn.example.com/f.zip";
        // Only the scheme changes to lower case; host and path keep the case they were typed in.
        QTest::newRow("scheme lower-cased") << "HTTP://Example.com/A" << "http://Example.com/A";
        QTest::newRow("host and port") << "localhost:8080/f" << "http://localhost:8080/f";
        QTest::newRow("blanks escaped") << "example.com/my file.pdf" << "http://example.com/my%20file.pdf";
        // Correcting is not validating: ftp and mailto pass through here, although isValidWebURL()
        // refuses them.
        QTest::newRow("other scheme kept") << "ftp://example.com/f" << "ftp://example.com/f";
        QTest::newRow("opaque scheme kept") << "mailto:a@example.com" << "mailto:a@example.com";
        QTest::newRow("empty") << "   " << "";
    }

    void correctedURL()
    {
        QFETCH(QString, text);
        QTEST(core::correctedURLString(text), "corrected");
    }

    void queryDictionary_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QVariantMap>("expected");
        QTest::newRow("none") << "tavlo://app/back" << QVariantMap();
        QTest::newRow("empty query") << "tavlo://app/back?" << QVariantMap();
        QTest::newRow("plain")
            << "http://h/p?a=1&b=two" << QVariantMap{{"a", "1"}, {"b", "two"}};
        // The query must be split before it is decoded. Here %26 and %3D turn into & and = inside
        // the value of url; decoding first would cut that value at the & and yield an extra name
        // y.
        QTest::newRow("percent-decoded")
            << "tavlo://app/download?url=http%3A%2F%2Fh%2Ff%3Fx%3D1%26y%3D2&name=a%20b"
            << QVariantMap{{"url", "http://h/f?x=1&y=2"}, {"name", "a b"}};
        // A plus sign is kept as it is and not turned into a blank, unlike in form encoding.
        QTest::newRow("plus stays") << "http://h/?q=a+b" << QVariantMap{{"q", "a+b"}};
        QTest::newRow("no value") << "http://h/?flag&x=" << QVariantMap{{"flag", ""}, {"x", ""}};
        // With a repeated name the last value wins.
        QTest::newRow("repeated name") << "http://h/?k=1&k=2" << QVariantMap{{"k", "2"}};
        QTest::newRow("utf-8") << "http://h/?w=%E4%BD%A0%E5%A5%BD" << QVariantMap{{"w", QStringLiteral("你好")}};
        QTest::newRow("nameless skipped") << "http://h/?=v&a=1" << QVariantMap{{"a", "1"}};
        // Only the first equals sign separates name and value, so "e=a=b" gives the value "a=b".
        QTest::newRow("equals in value") << "http://h/?e=a=b" << QVariantMap{{"e", "a=b"}};
    }

    void queryDictionary()
    {
        QFETCH(QString, url);
        QTEST(core::queryDictionary(QUrl(url)), "expected");
    }

    void versions_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("other");
        QTest::addColumn<bool>("greater");
        // Parts compare as numbers: 10 is greater than 9, whereas a text comparison would put
        // "1.10" before "1.9".
        QTest::newRow("numeric not textual") << "1.10" << "1.9" << true;
        QTest::newRow("numeric not textual, reversed") << "1.9" << "1.10" << false;
        QTest::newRow("equal") << "2.3.4" << "2.3.4" << false;
        // The shorter version is filled up with zeros, so 1.2 equals 1.2.0 and neither is greater.
        QTest::newRow("missing part is zero") << "1.2.0" << "1.2" << false;
        QTest::newRow("extra part") << "1.2.1" << "1.2" << true;
        QTest::newRow("major wins") << "2.0" << "1.99.99" << true;
        QTest::newRow("leading v") << "v3.1" << "3.0.9" << true;
        // 02 is read as 2, which is greater than 1.
        QTest::newRow("leading zeros") << "1.02" << "1.1" << true;
        QTest::newRow("build number") << "5.1.0.20230401" << "5.1.0.20221231" << true;
        QTest::newRow("dash separated") << "1.2-3" << "1.2-2" << true;
        // Letters after a number mark a pre-release, so 2.0rc1 comes before 2.0, and rc2 comes
        // after rc1.
        QTest::newRow("release after candidate") << "2.0" << "2.0rc1" << true;
        QTest::newRow("candidate before release") << "2.0rc1" << "2.0" << false;
        QTest::newRow("candidates") << "2.0rc2" << "2.0rc1" << true;
        QTest::newRow("empty other") << "1.0" << "" << true;
        QTest::newRow("empty version") << "" << "1.0" << false;
        QTest::newRow("both empty") << "" << "" << false;
        // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit integer can hold,
        // so narrower parsing would give a wrong order.
        QTest::newRow("large numbers") << "1.4294967296" << "1.4294967295" << true;
    }

    void versions()
    {
        QFETCH(QString, version);
        QFETCH(QString, other);
        QTEST(core::isGreaterThanVersion(version, other), "greater");
    }

    void china_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<bool>("china");
        QTest::newRow("zh_CN") << "zh_CN" << true;
        QTest::newRow("zh_Hans_CN") << "zh_Hans_CN" << true;
        // The territory decides and not the language: Tibetan with CN counts, while Chinese with
        // TW or HK does not.
        QTest::newRow("bo_CN") << "bo_CN" << true;
        QTest::newRow("zh_TW") << "zh_TW" << false;
        QTest::newRow("zh_HK") << "zh_HK" << false;
        QTest::newRow("en_US") << "en_US" << false;
        QTest::newRow("C") << "C" << false;
    }

    void china()
    {
        QFETCH(QString, locale);
        QTEST(core::isChina(QLocale(locale)), "china");
    }
};

TAVLO_TEST_MAIN(TestUrlQueries)
#include "tst_urlqueries.moc"
