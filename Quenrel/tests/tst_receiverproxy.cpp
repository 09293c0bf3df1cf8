// The page proxy and the connected receiver: a page the receiver served may reach the
// receiver's own address, which is otherwise as private as any (a receiver on 127.0.0.2).
#include "QuenrelTestSupport.h"
#include "Quenrel/Pod/Classes/Core/AbathurRequestManager.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include <QtTest>

class TestReceiverProxy : public QObject
{
    Q_OBJECT

    static QVariantMap call(webview::ScriptBridgeFake &page, const QString &handler, const QVariant &data)
    {
        const int message = page.sendFromPage(handler, data);
        testsupport::waitFor([&] { return !page.replies(message).isEmpty(); }, 8000);
        const QList<QVariant> replies = page.replies(message);
        return replies.isEmpty() ? QVariantMap{{"noReply", true}} : replies.first().toMap();
    }

private slots:
    void cleanup() { KwDeviceController::sharedDeviceController().resetForTesting(); }

    void receiverPagesReachTheirReceiver()
    {
        ReceiverFixture rx;
        QVERIFY2(rx.start({{"name", "Room P"}}) == 0, qPrintable(rx.lastError()));
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(rx));
        const KwDevicePtr device = kitfixture::discover(QStringLiteral("Room P"));
        QVERIFY(device);
        QVERIFY(kitfixture::connectTo(device));
        const QUrl root = rx.webRoot(0);
        const QString target = root.toString() + QStringLiteral("/cgi-bin/get_jpg.cgi");

        // The receiver's own page: answered (any HTTP status is an answer).
        auto own = webview::ScriptBridgeFake::create(root);
        auto ownBridge = Abathur::create(own, own, Quillo_Sites::production);
        for (const char *handler : {"vure.httpGet", "vure.httpHead"}) {
            const QVariantMap reply = call(*own, handler, QVariantMap{{"url", target}});
            QVERIFY2(reply.contains("webInfoObject"), handler);
        }

        // Any other page, the maker's included: the receiver's address is private to it.
        auto other = servedPage();
        auto otherBridge = Abathur::create(other, other, Quillo_Sites::production);
        for (const char *handler : {"vure.httpGet", "vure.httpHead"}) {
            const QVariantMap reply = call(*other, handler, QVariantMap{{"url", target}});
            QCOMPARE(reply.value("error").toMap().value("errorCode").toInt(), -1);
        }
    }
};

TAVLO_TEST_MAIN(TestReceiverProxy)
#include "tst_receiverproxy.moc"
