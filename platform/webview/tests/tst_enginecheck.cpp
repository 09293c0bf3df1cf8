// The web engine's check: what the child's end means (status, crash, time-out, no program),
// and the engine's own start in a child of this program.
#include "WebTestMain.h"
#include "webview/EngineCheck.h"
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

using webview::EngineCheck;

class TestEngineCheck : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // An executable shell script in the test's folder.
    QString script(const QString &name, const QByteArray &body)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        f.write("#!/bin/sh\n" + body + "\n");
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

private slots:
    void childsEnd_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("timeoutMs");
        QTest::addColumn<bool>("usable");
        QTest::newRow("loads the page") << QByteArray("exit 0") << 20000 << true;
        QTest::newRow("status 1") << QByteArray("echo 'cannot start' >&2; exit 1") << 20000 << false;
        QTest::newRow("aborts") << QByteArray("kill -ABRT $$") << 20000 << false;
        QTest::newRow("never answers") << QByteArray("exec sleep 30") << 300 << false;
        QTest::newRow("no such program") << QByteArray() << 20000 << false;
    }
    void childsEnd()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, timeoutMs);
        QFETCH(bool, usable);
        const QString program = body.isEmpty() ? m_dir.filePath(QStringLiteral("missing"))
                                               : script(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'), body);
        EngineCheck check;
        QCOMPARE(check.state(), EngineCheck::State::NotChecked);
        // Never checked: web views are made as ever.
        int early = -1;
        check.whenKnown(this, [&](bool u) { early = u; });
        QCOMPARE(early, 1);

        QSignalSpy answered(&check, &EngineCheck::answered);
        QList<bool> told;
        QObject alive;
        auto *goneEarly = new QObject;
        check.start(program, timeoutMs);
        QCOMPARE(check.state(), EngineCheck::State::Checking);
        check.whenKnown(this, [&](bool u) { told << u; });
        check.whenKnown(&alive, [&](bool u) { told << u; });
        check.whenKnown(goneEarly, [&](bool) { told << false << false; });
        delete goneEarly; // its window went before the answer: it is not called
        QVERIFY(answered.wait(15000));
        QCOMPARE(answered.size(), 1);
        QCOMPARE(answered.first().first().toBool(), usable);
        QCOMPARE(check.state(), usable ? EngineCheck::State::Usable : EngineCheck::State::Failed);
        QCOMPARE(told, (QList<bool>{usable, usable}));
        // Once answered, later askers are told at once; a second start changes nothing.
        check.whenKnown(this, [&](bool u) { told << u; });
        QCOMPARE(told.size(), 3);
        QCOMPARE(told.last(), usable);
        check.start(program, timeoutMs);
        QCOMPARE(check.state(), usable ? EngineCheck::State::Usable : EngineCheck::State::Failed);
        QTest::qWait(50);
        QCOMPARE(answered.size(), 1);
    }

    // This program as the check's child: the web engine really starts and loads about:blank.
    void engineStartsInTheChild()
    {
        EngineCheck check;
        QSignalSpy answered(&check, &EngineCheck::answered);
        check.start();
        QVERIFY(answered.wait(30000));
        QCOMPARE(answered.first().first().toBool(), true);
    }
};

TAVLO_WEB_TEST_MAIN(TestEngineCheck)
#include "tst_enginecheck.moc"
