/*
 * Checks the colour kit through its public functions: strings are parsed to components, formatted
 * back to text and compared as 32-bit numbers. The table-driven tests take their rows from the
 * matching _data() functions. Colours built by Qt itself and the named colours are then held to
 * the same numeric and text forms.
 */
#include "KwColor/KwColor.h"
#include "TestSupport.h"
#include <QSet>

class TestKwColor : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test runs parse() once for each row here. The component columns count only when valid is
    // true; rejected rows fill them with zeros that are never fetched.
    void parse_data()
    {
        QTest::addColumn<QString>("css");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("r");
        QTest::addColumn<int>("g");
        QTest::addColumn<int>("b");
        QTest::addColumn<int>("a");
        // Two digits make one component: 0x99 is 9 * 16 + 9 = 153. Alpha is 255 because six digits
        // mean opaque.
        QTest::newRow("six digits") << "ff9999" << true << 255 << 153 << 153 << 255;
        QTest::newRow("six upper") << "93B8E8" << true << 0x93 << 0xb8 << 0xe8 << 255;
        QTest::newRow("mixed case") << "eFeFeF" << true << 0xef << 0xef << 0xef << 255;
        // Four different bytes, so that a swapped component or an alpha read from the front would
        // show.
        QTest::newRow("eight digits, alpha last") << "11223344" << true << 0x11 << 0x22 << 0x33
                                                  << 0x44;
        QTest::newRow("transparent") << "00000000" << true << 0 << 0 << 0 << 0;
        QTest::newRow("black opaque") << "000000" << true << 0 << 0 << 0 << 255;
        QTest::newRow("hash six") << "#1f1c51" << true << 0x1f << 0x1c << 0x51 << 255;
        QTest::newRow("hash eight") << "#1f1c5180" << true << 0x1f << 0x1c << 0x51 << 0x80;
        QTest::newRow("empty") << "" << false << 0 << 0 << 0 << 0;
        QTest::newRow("null") << QString() << false << 0 << 0 << 0 << 0;
        // Once the "#" is taken off nothing is left, so this fails on length like the empty
        // string.
        QTest::newRow("hash only") << "#" << false << 0 << 0 << 0 << 0;
        QTest::newRow("three digits") << "fff" << false << 0 << 0 << 0 << 0;
        QTest::newRow("five digits") << "fffff" << false << 0 << 0 << 0 << 0;
        QTest::newRow("seven digits") << "fffffff" << false << 0 << 0 << 0 << 0;
        QTest::newRow("nine digits") << "fffffffff" << false << 0 << 0 << 0 << 0;
        // The length is right here, so the rejection has to come from the digit check.
        QTest::newRow("bad digit") << "ff99g9" << false << 0 << 0 << 0 << 0;
        // Eight characters with the prefix, a permitted length; it is the "x" that is refused.
        QTest::newRow("0x prefix") << "0xffffff" << false << 0 << 0 << 0 << 0;
        // Six characters again: a general number parser could accept the sign, while
        // digit-by-digit reading does not.
        QTest::newRow("sign") << "+fffff" << false << 0 << 0 << 0 << 0;
        QTest::newRow("inner space") << "ff 999" << false << 0 << 0 << 0 << 0;
        // Seven characters: surrounding space is not trimmed, so the length check refuses it.
        QTest::newRow("trailing space") << "ff9999 " << false << 0 << 0 << 0 << 0;
        // One "#" at most is removed, which leaves the seven characters "#ff9999".
        QTest::newRow("double hash") << "##ff9999" << false << 0 << 0 << 0 << 0;
        // The three UTF-8 bytes are the single character U+FF19, so the string has six characters
        // and passes the length check before its last one is refused.
        QTest::newRow("fullwidth digit") << QString::fromUtf8("ff999\xef\xbc\x99") << false << 0
                                         << 0 << 0 << 0;
        QTest::newRow("colour name") << "red" << false << 0 << 0 << 0 << 0;
    }
    void parse()
    {
        QFETCH(QString, css);
        QFETCH(bool, valid);
        const QColor c = KwColor::colorWithCSS(css);
        QCOMPARE(c.isValid(), valid);
        // An invalid colour must also come out of both formatters as nothing: zero and a null
        // string, not merely an empty one.
        if (!valid) {
            QCOMPARE(KwColor::hex(c), 0u);
            QVERIFY(KwColor::hexString(c).isNull());
            return;
        }
        QFETCH(int, r);
        QFETCH(int, g);
        QFETCH(int, b);
        QFETCH(int, a);
        QCOMPARE(c.red(), r);
        QCOMPARE(c.green(), g);
        QCOMPARE(c.blue(), b);
        QCOMPARE(c.alpha(), a);
        // The expected number is put together here independently of the kit, which pins the byte
        // order: 0x11, 0x22, 0x33, 0x44 must give 0x11223344.
        QCOMPARE(KwColor::hex(c), (quint32(r) << 24) | (quint32(g) << 16) | (quint32(b) << 8)
                                      | quint32(a));
    }

    void hexString_data()
    {
        QTest::addColumn<QString>("css");
        QTest::addColumn<QString>("expected");
        QTest::newRow("opaque") << "1f1c51" << "1f1c51";
        QTest::newRow("upper in, lower out") << "93B8E8" << "93b8e8";
        // An alpha of ff is the same as none given, so the shorter form is expected.
        QTest::newRow("opaque eight collapses") << "3753c7ff" << "3753c7";
        QTest::newRow("transparent") << "00000000" << "00000000";
        QTest::newRow("half alpha") << "0082cc80" << "0082cc80";
        QTest::newRow("leading zeros") << "000102" << "000102";
        QTest::newRow("hash dropped") << "#d3d3d3" << "d3d3d3";
    }
    void hexString()
    {
        QFETCH(QString, css);
        QFETCH(QString, expected);
        const QString text = KwColor::hexString(KwColor::colorWithCSS(css));
        QCOMPARE(text, expected);
        // Round trip: the string reads back as the same colour.
        QCOMPARE(KwColor::hex(KwColor::colorWithCSS(text)), KwColor::hex(KwColor::colorWithCSS(css)));
    }

    void hexOfOtherColourSpecs()
    {
        // Colours made elsewhere (HSV, float components) compare by their RGB value.
        QColor hsv = QColor::fromHsv(0, 0, 255);
        // Zero saturation at full value is white, so the HSV colour must be converted before its
        // bytes are packed.
        QCOMPARE(KwColor::hex(hsv), 0xffffffffu);
        QCOMPARE(KwColor::hexString(hsv), QStringLiteral("ffffff"));
        QCOMPARE(KwColor::hex(QColor(Qt::transparent)), KwColor::hex(KwColor::colorWithCSS("00000000")));
    }

    void namedColours()
    {
        const QList<QColor> tiles = {KwColor::kwBlueColor(),    KwColor::kwLiveCamColor(),
                                     KwColor::kwVideoColor(),   KwColor::kwMusicColor(),
                                     KwColor::kwCloudServiceColor(), KwColor::kwBrowserColor(),
                                     KwColor::kwPhotoColor(),   KwColor::kwZyhannelColor()};
        // Holds packed numbers instead of QColor objects, so two tiles count as equal when their
        // RGBA bytes are.
        QSet<quint32> seen;
        for (const QColor &c : tiles) {
            QVERIFY(c.isValid());
            QCOMPARE(c.alpha(), 255);
            // A named colour survives the theme's string form unchanged.
            QCOMPARE(KwColor::hex(KwColor::colorWithCSS(KwColor::hexString(c))), KwColor::hex(c));
            seen.insert(KwColor::hex(c));
        }
        // A set drops duplicates, so equal sizes prove that no two tiles share a colour.
        QCOMPARE(seen.size(), tiles.size());
        QCOMPARE(KwColor::hexString(KwColor::kwWhiteColor()), QStringLiteral("ffffff"));
        QVERIFY(KwColor::kwRedColor().isValid());
        QVERIFY(KwColor::kwSkyBlueColor().isValid());
        QVERIFY(KwColor::hex(KwColor::kwRedColor()) != KwColor::hex(KwColor::kwSkyBlueColor()));
    }
};

TAVLO_TEST_MAIN(TestKwColor)
#include "tst_kwcolor.moc"
