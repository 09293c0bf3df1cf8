/*
 * Checks the service keys as a set and as single strings, and that they are ready early. The first
 * two tests work on the list from the library; the last compares a constant with a copy taken
 * before main() ran.
 */
#include "TavloBitmask/TavloBitmask.h"
#include "TestSupport.h"
#include <QDir>
#include <QRegularExpression>
#include <QSet>

// Read at static-initialisation time of this program: the library's values must be ready.
static const QString earlyMusicKey = kRemoteServiceMusic;

class TestTavloBitmask : public QObject
{
    Q_OBJECT
private slots:
    void keysAreDistinctNamesAndFileSafe()
    {
        const QStringList keys = allRemoteServiceKeys();
        // Changes with the list: it catches an entry lost or added unnoticed.
        QCOMPARE(keys.size(), 31);
        // A set drops duplicates, so two equal keys would leave 30 against 31.
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()).size(), keys.size());
        const QRegularExpression safe(QStringLiteral("^[a-z][a-z0-9_]*$"));
        for (const QString &key : keys) {
            QVERIFY2(safe.match(key).hasMatch(), qPrintable(key));
            QVERIFY(key != kRemoteServiceEnable);
            // Usable as one path component: themes store "<key>_<file>" in their folder.
            QCOMPARE(QDir::cleanPath(QStringLiteral("theme/") + key + QStringLiteral("_a.png")),
                     QStringLiteral("theme/") + key + QStringLiteral("_a.png"));
        }
    }

    void keysThatThePortalAndThemesUse()
    {
        const QStringList keys = allRemoteServiceKeys();
        // Goes through pointers to the constants, so a key that is defined but left out of the
        // list fails here by name.
        for (const QString *key :
             {&kRemoteServiceMusic, &kRemoteServiceVideo, &kRemoteServiceTavlo,
              &kRemoteServiceSplitScreen, &kRemoteServiceDrennel, &kRemoteServiceFirmwareOTA,
              &kRemoteServiceMirrorDefaultAudioOff, &kRemoteServiceMirrorDisableAudio,
              &kRemoteServiceZyNote, &kRemoteServiceZyKeep, &kRemoteServiceZyBoard,
              &kRemoteServiceOrvex, &kRemoteServiceDesktopAudio, &kRemoteServiceZyChannel,
              &kRemoteServiceCamera, &kRemoteServiceCloudStorage, &kRemoteServiceWeb,
              &kRemoteServicePhoto, &kRemoteServiceDLNA})
            QVERIFY2(keys.contains(*key), qPrintable(*key));
    }

    void enableValueAndStaticInitialisation()
    {
        QVERIFY(!kRemoteServiceEnable.isEmpty());
        // A copy made too early would be empty and differ from the key; the next check covers both
        // being empty.
        QCOMPARE(earlyMusicKey, kRemoteServiceMusic);
        QVERIFY(!earlyMusicKey.isEmpty());
    }
};

TAVLO_TEST_MAIN(TestTavloBitmask)
#include "tst_tavlobitmask.moc"
