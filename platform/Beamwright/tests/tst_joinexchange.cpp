// The join-code exchange and the sealed frames, without a network: both ends agree on a key
// only with the same code, a recorded exchange lets nobody check guesses of the code, and a
// sealed frame that was changed, replayed or reordered does not open.
#include "Beamwright/KwPake.h"
#include "Beamwright/KwSecureFrame.h"
#include "TestSupport.h"
#include <QtTest>

namespace {
const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");

struct Exchange
{
    KwPake sender, receiver;
    bool sharesTaken = false;
    Exchange(const QString &senderCode, const QString &receiverCode, const QByteArray &senderBinding = {},
             const QByteArray &receiverBinding = {})
        : sender(KwPake::Sender, senderCode, kToken, senderBinding),
          receiver(KwPake::Receiver, receiverCode, kToken, receiverBinding)
    {
        sharesTaken = receiver.setPeerShare(sender.share()) && sender.setPeerShare(receiver.share());
    }
};
} // namespace

class TestJoinExchange : public QObject
{
    Q_OBJECT
private slots:
    void agreementNeedsTheSameCodeAndBinding_data()
    {
        QTest::addColumn<QString>("senderCode");
        QTest::addColumn<QString>("receiverCode");
        QTest::addColumn<QByteArray>("senderBinding");
        QTest::addColumn<QByteArray>("receiverBinding");
        QTest::addColumn<bool>("agree");
        const QByteArray b1(32, 'a'), b2(32, 'b');
        QTest::newRow("same code") << "4711" << "4711" << QByteArray() << QByteArray() << true;
        QTest::newRow("empty code") << "" << "" << QByteArray() << QByteArray() << true;
        QTest::newRow("same code, same binding") << "Zq7secret" << "Zq7secret" << b1 << b1 << true;
        QTest::newRow("wrong code") << "4712" << "4711" << QByteArray() << QByteArray() << false;
        QTest::newRow("no code against a code") << "" << "4711" << QByteArray() << QByteArray() << false;
        QTest::newRow("same code, other binding") << "4711" << "4711" << b1 << b2 << false;
    }
    void agreementNeedsTheSameCodeAndBinding()
    {
        QFETCH(QString, senderCode);
        QFETCH(QString, receiverCode);
        QFETCH(QByteArray, senderBinding);
        QFETCH(QByteArray, receiverBinding);
        QFETCH(bool, agree);
        Exchange x(senderCode, receiverCode, senderBinding, receiverBinding);
        QVERIFY(x.sharesTaken);
        QCOMPARE(x.sender.share().size(), 32);
        QCOMPARE(x.receiver.checkPeerConfirmation(x.sender.confirmation()), agree);
        QCOMPARE(x.sender.checkPeerConfirmation(x.receiver.confirmation()), agree);
        QCOMPARE(x.sender.sessionKey() == x.receiver.sessionKey(), agree);
        // Each side's confirmation is its own: one cannot be reflected as the other.
        QVERIFY(!x.receiver.checkPeerConfirmation(x.receiver.confirmation()));
        for (int id = KwPake::ControlToReceiver; id <= KwPake::Binding; ++id)
            QCOMPARE(KwPake::subKey(x.sender.sessionKey(), KwPake::KeyId(id))
                         == KwPake::subKey(x.receiver.sessionKey(), KwPake::KeyId(id)),
                     agree);
    }

    // Shares that are no group element, or the identity, end the exchange.
    void badSharesAreRefused()
    {
        KwPake p(KwPake::Receiver, QStringLiteral("4711"), kToken, {});
        QVERIFY(!p.setPeerShare(QByteArray(32, '\0')));   // the identity
        QVERIFY(!p.setPeerShare(QByteArray(32, '\xff'))); // not an encoding
        QVERIFY(!p.setPeerShare(QByteArray(31, '\x01')));
        QVERIFY(p.sessionKey().isEmpty());
        QVERIFY(p.confirmation().isEmpty());
    }

    // Someone who recorded a whole exchange (shares and both confirmations) holds nothing to
    // test a guess against: no code, the right one included, reproduces anything recorded, and
    // the same code gives other shares every time.
    void recordedExchangeGivesAGuesserNothing()
    {
        const QString code = QStringLiteral("4711");
        Exchange x(code, code);
        QVERIFY(x.receiver.checkPeerConfirmation(x.sender.confirmation()));
        const QByteArray ys = x.sender.share(), yr = x.receiver.share();
        const QByteArray cs = x.sender.confirmation(), cr = x.receiver.confirmation();
        QByteArray recorded = ys + yr + cs + cr;
        QVERIFY(!recorded.contains(code.toUtf8()));

        int reproduced = 0;
        for (int n = 0; n < 10000; n += (n < 4700 || n > 4720) ? 97 : 1) {
            const QString guess = QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0'));
            // The guesser plays either end against the recorded other end: the confirmation it
            // expects needs the recorded side's secret scalar, which never left that side.
            KwPake asReceiver(KwPake::Receiver, guess, kToken, {});
            KwPake asSender(KwPake::Sender, guess, kToken, {});
            QVERIFY(asReceiver.setPeerShare(ys));
            QVERIFY(asSender.setPeerShare(yr));
            if (asReceiver.checkPeerConfirmation(cs) || asSender.checkPeerConfirmation(cr)
                || asReceiver.confirmation() == cr || asSender.confirmation() == cs
                || asSender.share() == ys || asReceiver.share() == yr)
                ++reproduced;
            // The generator of a guess is public, but no recorded share is a known multiple of it.
            const QByteArray g = KwPake::generatorFor(guess, kToken, {});
            if (recorded.contains(g))
                ++reproduced;
        }
        QCOMPARE(reproduced, 0);

        Exchange again(code, code);
        QVERIFY(again.sender.share() != ys);
        QVERIFY(again.receiver.share() != yr);
        QVERIFY(again.sender.sessionKey() != x.sender.sessionKey());
    }

    void sealedFramesOpenOnceInOrder()
    {
        const QByteArray key(32, 'k');
        KwFrameSealer sealer(key);
        KwFrameOpener opener(key);
        const QByteArray a = sealer.seal("first frame", 11);
        const QByteArray b = sealer.seal("sec", 3, "ond", 3);
        QCOMPARE(a.size(), 11 + KwFrameSealer::kOverhead);
        QVERIFY(!a.contains("first"));
        QByteArray plain;
        QVERIFY(!opener.open(b.constData(), std::size_t(b.size()), plain)); // out of order
        QVERIFY(opener.open(a.constData(), std::size_t(a.size()), plain));
        QCOMPARE(plain, QByteArray("first frame"));
        QVERIFY(!opener.open(a.constData(), std::size_t(a.size()), plain)); // replayed
        QByteArray flipped = b;
        flipped[10] = char(flipped[10] ^ 0x04);
        QVERIFY(!opener.open(flipped.constData(), std::size_t(flipped.size()), plain)); // changed
        QVERIFY(opener.open(b.constData(), std::size_t(b.size()), plain));
        QCOMPARE(plain, QByteArray("second"));
        // Another key (the other direction, another channel) opens nothing.
        KwFrameOpener other(QByteArray(32, 'j'));
        QVERIFY(!other.open(a.constData(), std::size_t(a.size()), plain));
    }
};

TAVLO_TEST_MAIN(TestJoinExchange)
#include "tst_joinexchange.moc"
