// The registry that ties each control session to its media channel, against a real receiver
// on loopback for the control link and a media port played by the test.
#include "Beamwright/KwControlSession.h"
#include "Beamwright/KwMediaStreamAttachment.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"

#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A media port that takes connections into its backlog and never answers the hello.
struct SilentMediaPort
{
    int fd = -1;
    quint16 port = 0;
    explicit SilentMediaPort(const QHostAddress &address)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address.toIPv4Address());
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0
            && ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentMediaPort() { ::close(fd); }
};

std::shared_ptr<KwControlSession> openSession(const KwDevicePtr &device)
{
    std::shared_ptr<KwControlSession> session;
    std::atomic<bool> done { false };
    KwControlSession::open(device, QStringLiteral("test sender"),
                           [&](std::shared_ptr<KwControlSession> s, const core::OptionalError &) {
                               session = std::move(s);
                               done = true;
                           });
    testsupport::waitFor([&] { return done.load(); }, 8000);
    return session;
}

} // namespace

class TestAttachment : public QObject
{
    Q_OBJECT

private slots:
    // A channel whose session went away is closed by the next registry call, outside the
    // registry's lock: closing joins the channel's threads, and their callbacks may ask the
    // registry for a channel.
    void prunedChannelClosesOutsideTheLock()
    {
        ReceiverFixture rx;
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(rx));
        QVERIFY(rx.start(QJsonObject { { "name", "Room P" } }) >= 0);
        KwDevicePtr device = kitfixture::discover(QStringLiteral("Room P"));
        QVERIFY(device);
        auto session = openSession(device);
        QVERIFY(session);
        SilentMediaPort media(session->receiverAddress());
        QVERIFY(media.port != 0);
        std::promise<void> infoSet;
        session->post([&] {
            session->setDisplayInfo(media.port, QStringLiteral("pcm"));
            infoSet.set_value();
        });
        QVERIFY(infoSet.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready);

        const KwControlSession *someSession = session.get();
        std::atomic<bool> answered { false };
        auto attachment = std::make_shared<KwMediaStreamAttachment>(); // the registry is the process's
        attachment->displayDidStart(session, [&](const core::OptionalError &error) {
            QVERIFY(error); // the hello never gets its answer
            KwMediaStreamAttachment::channelFor(someSession);
            answered = true;
        });
        QTest::qWait(200); // the channel's reader now waits for the hello answer
        session.reset();   // the session goes; its entry stays until the next registry call

        auto stopped = std::async(std::launch::async, [attachment] { attachment->displayDidStop(nullptr); });
        if (stopped.wait_for(std::chrono::seconds(4)) != std::future_status::ready) {
            qCritical("the registry closed a channel under its own lock and deadlocked");
            std::_Exit(1); // the stuck threads cannot be joined
        }
        QVERIFY(answered.load());
        QVERIFY(!KwMediaStreamAttachment::channelFor(someSession));
    }
};

TAVLO_TEST_MAIN(TestAttachment)
#include "tst_attachment_e2e.moc"
