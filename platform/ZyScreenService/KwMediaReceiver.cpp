/*
 * Receives media over TCP: one thread accepts, and each connection gets a thread that runs
 * serve(). That thread checks the sender's JSON hello with the delegate, claims the session, then
 * reads length-prefixed frames until the link ends. Video goes through the connection's
 * H264Decoder, sound to one shared KwAudioOutput, and images to the delegate undecoded. The sender
 * gets back acknowledgements, clock requests, latencies and key frame requests. After listen(),
 * stop() ends and joins the threads.
 */
#include "ZyScreenService/KwMediaReceiver.h"
#include "core/ThreadName.h"
#include "Beamwright/KwH264Timestamp.h"
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwMediaChannel.h"
#include "Beamwright/KwPake.h"
#include "Beamwright/KwSecureFrame.h"
#include "ZyScreenService/H264Decoder.h"
#include "ZyScreenService/KwAudioOutput.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <linux/errqueue.h>
#include <linux/net_tstamp.h>
#include <list>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <opus/opus.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcMediaRx, "tavlo.zyscreen.media", QtWarningMsg)

using namespace kwmedia;

QJsonObject KwMediaRecord::toJson() const
{
    QJsonArray list;
    for (const Frame &f : frames) {
        list.append(QJsonObject { { QStringLiteral("frame"), qint64(f.frameNumber) },
                                  { QStringLiteral("width"), f.width },
                                  { QStringLiteral("height"), f.height },
                                  { QStringLiteral("latencyUs"), qint64(f.latencyUs) },
                                  { QStringLiteral("decodeUs"), qint64(f.decodeUs) },
                                  { QStringLiteral("captureAgeUs"), qint64(f.captureAgeUs) } });
    }
    return QJsonObject {
        { QStringLiteral("videoUnits"), qint64(videoUnits) },
        { QStringLiteral("framesDecoded"), qint64(framesDecoded) },
        { QStringLiteral("decodeFailures"), qint64(decodeFailures) },
        { QStringLiteral("framesOutOfOrder"), qint64(framesOutOfOrder) },
        { QStringLiteral("frames"), list },
        { QStringLiteral("audioPackets"), qint64(audioPackets) },
        { QStringLiteral("audioDecoded"), qint64(audioDecoded) },
        { QStringLiteral("audioOutOfOrder"), qint64(audioOutOfOrder) },
        { QStringLiteral("audioSamples"), qint64(audioSamples) },
        { QStringLiteral("audioLate"), qint64(audioLate) },
        { QStringLiteral("audioAgeMaxUs"), qint64(audioAgeMaxUs) },
        { QStringLiteral("videoLate"), qint64(videoLate) },
        { QStringLiteral("keyFrameRequests"), qint64(keyFrameRequests) },
        { QStringLiteral("images"), qint64(images) },
        { QStringLiteral("lastImageWidth"), lastImageSize.width() },
        { QStringLiteral("lastImageHeight"), lastImageSize.height() },
        { QStringLiteral("connections"), qint64(connections) },
        { QStringLiteral("refusedConnections"), qint64(refusedConnections) },
        { QStringLiteral("openConnections"), qint64(openConnections) },
    };
}

namespace {

// An acknowledgement is due once 64 KiB are unacknowledged or 100 ms have passed since the last
// one, whichever comes first; the sender's clock is asked for once a second.
constexpr std::int64_t kAckBytes = 64 * 1024;
constexpr std::int64_t kAckIntervalNs = 100'000'000;
constexpr std::int64_t kTimeRequestIntervalNs = 1'000'000'000;
constexpr std::size_t kMaxRecordedFrames = 10000;

std::int64_t nowNs() { return KwPixelBuffer::monotonicNanoseconds(); }

// a - b on 64-bit clock values, wrapping in two's complement: the sender's clock and capture
// stamps are whatever it says they are, and the latency goes back as two's complement anyway.
std::int64_t wrappingDifference(std::int64_t a, std::int64_t b)
{
    return std::int64_t(std::uint64_t(a) - std::uint64_t(b));
}

// Asks the kernel to stamp received data with its arrival time.
void stampArrivals(int fd)
{
    // One flag makes the kernel take a stamp on receipt, the other makes it report the stamp. If
    // the option is refused, arrivalOf() returns 0 and the clock estimate uses the time of
    // reading.
    const int flags = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPING, &flags, sizeof flags);
}

// The arrival stamp of what a recvmsg() read, on our monotonic clock; 0 when there is none.
std::int64_t arrivalOf(msghdr &msg)
{
    for (cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SO_TIMESTAMPING)
            continue;
        scm_timestamping stamps {};
        std::memcpy(&stamps, CMSG_DATA(cm), sizeof stamps);
        const timespec &at = stamps.ts[0]; // software stamp, on the realtime clock
        if (at.tv_sec == 0 && at.tv_nsec == 0)
            return 0;
        timespec real {};
        clock_gettime(CLOCK_REALTIME, &real);
        // The stamp is on the realtime clock, so only its distance is carried over to the
        // monotonic one: a stamp 3 ms old gives now minus 3 ms. If the realtime clock was set back
        // in between, the distance is negative and counts as 0.
        const std::int64_t ago = (std::int64_t(real.tv_sec) - at.tv_sec) * 1000000000LL + (real.tv_nsec - at.tv_nsec);
        return nowNs() - std::max<std::int64_t>(ago, 0);
    }
    return 0;
}

// Builds the frame in one stack buffer and loops, since send() may take only part of it. The
// length field counts type and body, plus the overhead when sealed. Bodies over 59 bytes are
// refused. Call it only from the connection's own thread, so that frames do not interleave.
bool sendFrame(int fd, KwFrameSealer &sealer, std::uint8_t type, const std::uint8_t *body, std::size_t size)
{
    std::uint8_t buf[64 + KwFrameSealer::kOverhead];
    if (size + 5 > 64)
        return false;
    std::size_t total = size + 5;
    if (sealer.isActive()) {
        const QByteArray sealed = sealer.seal(&type, 1, body, size);
        putU32(buf, std::uint32_t(sealed.size()));
        std::memcpy(buf + 4, sealed.constData(), std::size_t(sealed.size()));
        total = 4 + std::size_t(sealed.size());
    } else {
        putU32(buf, std::uint32_t(1 + size));
        buf[4] = type;
        if (size)
            std::memcpy(buf + 5, body, size);
    }
    std::size_t off = 0;
    while (off < total) {
        const ssize_t n = ::send(fd, buf + off, total - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += std::size_t(n);
    }
    return true;
}

} // namespace

// Shared by the accept thread, the connection threads and the public calls, with `mutex` over its
// fields. Where decoderMutex is needed as well, it is taken first and `mutex` second; the other
// order could deadlock with serve().
struct KwMediaReceiver::Impl : std::enable_shared_from_this<KwMediaReceiver::Impl>
{
    // One sender's link. `session` stays empty until the HELLO is accepted, which is how the
    // accept loop tells waiting connections from sessions. `done` is a request that may come from
    // other threads; `finished` is the last thing the thread itself sets, after its last use of
    // `mutex`.
    struct Connection
    {
        int fd = -1;
        QHostAddress peer;
        QString session;
        std::int64_t acceptedAt = 0;
        std::thread thread;
        std::atomic<bool> done { false };     // asked to end
        std::atomic<bool> finished { false }; // the thread has ended
        std::int64_t lastArrival = 0; // when the last bytes read arrived (0: unknown)
        std::mutex decoderMutex; // the decoder is also read by latestPicture()
        H264Decoder decoder;
    };

    mutable std::mutex mutex;
    std::condition_variable readingChanged;
    Delegate delegate;
    Limits limits;
    int listenFd = -1;
    quint16 port = 0;
    std::thread acceptThread;
    std::list<std::shared_ptr<Connection>> connections;
    std::shared_ptr<Connection> latest;
    bool stopping = false;
    bool reading = true;
    bool wantsPictures = false;
    bool playsAudio = true;
    KwMediaRecord record;
    std::unique_ptr<KwAudioOutput> audio;

    // Callbacks run from a copy, with the mutex released, so they may call back into the receiver.
    // The exception is stop(), which would join the very thread the callback runs on.
    Delegate delegateCopy()
    {
        std::lock_guard lock(mutex);
        return delegate;
    }

    // Blocks while reading is off; false when stopping.
    bool waitUntilReading(const Connection &c)
    {
        std::unique_lock lock(mutex);
        readingChanged.wait(lock, [&] { return reading || stopping || c.done.load(); });
        return !stopping && !c.done.load();
    }

    // Reads exactly n bytes, honouring the reading switch and the periodic duties.
    bool readExact(Connection &c, std::uint8_t *p, std::size_t n, const std::function<void()> &idle)
    {
        // Waits in slices of 50 ms so that `idle` can send acknowledgements and clock requests
        // while the sender is silent. While reading is off nothing leaves the socket, so TCP flow
        // control ends up holding the sender back. On false, part of the n bytes may be gone, so
        // the caller must give up the link.
        while (n > 0) {
            if (!waitUntilReading(c))
                return false;
            pollfd pfd { c.fd, POLLIN, 0 };
            const int r = ::poll(&pfd, 1, 50);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return false;
            if (r == 0) {
                idle();
                continue;
            }
            {
                // Reading may have been switched off during the poll; without this second look one
                // more chunk would be taken.
                std::lock_guard lock(mutex);
                if (!reading)
                    continue;
            }
            iovec iov { p, n };
            alignas(cmsghdr) char control[256];
            msghdr msg {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t got = ::recvmsg(c.fd, &msg, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                return false;
            c.lastArrival = arrivalOf(msg);
            p += got;
            n -= std::size_t(got);
        }
        return true;
    }

    void acceptLoop()
    {
        for (;;) {
            sockaddr_in sa {};
            socklen_t len = sizeof sa;
            const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            stampArrivals(fd);
            auto c = std::make_shared<Connection>();
            c->fd = fd;
            c->peer = QHostAddress(ntohl(sa.sin_addr.s_addr));
            c->acceptedAt = nowNs();
            // Held to the end of the round: the new thread's first step in serve() takes the same
            // mutex, so it cannot run ahead of its own entry in the list.
            std::lock_guard lock(mutex);
            if (stopping) {
                ::close(fd);
                return;
            }
            // Forget connections that ended.
            for (auto it = connections.begin(); it != connections.end();) {
                // Only finished threads are joined here, as the others may still need the mutex
                // held by this loop. The join must come before the erase, because destroying a
                // joinable std::thread ends the program. The connection in `latest` stays listed
                // until another one produces a picture.
                if ((*it)->finished.load() && (*it)->thread.joinable() && *it != latest) {
                    (*it)->thread.join();
                    closeSocket(**it);
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
            // Room among the connections still waiting for their HELLO: the oldest one of the
            // same address goes first, then the oldest of all. Sessions are never touched.
            auto oldestWaiting = [this](const QHostAddress *from, int cap) -> std::shared_ptr<Connection> {
                int count = 0;
                std::shared_ptr<Connection> oldest;
                for (auto &x : connections) {
                    if (!x->session.isEmpty() || x->done.load() || (from && x->peer != *from))
                        continue;
                    if (!oldest)
                        oldest = x;
                    ++count;
                }
                return count >= cap ? oldest : nullptr;
            };
            // First the sender's own address is brought under its cap, then all addresses. With a
            // cap of 3 and 3 waiting, the oldest is marked done and no longer counts, leaving 2
            // plus the newcomer, who is not listed yet. The newcomer gets in either way, so a cap
            // below 1 means 1.
            for (int round = 0; round < 2; ++round) {
                const QHostAddress *from = round == 0 ? &c->peer : nullptr;
                const int cap = std::max(1, round == 0 ? limits.maxUngreetedPerAddress : limits.maxUngreeted);
                while (auto old = oldestWaiting(from, cap)) {
                    old->done.store(true);
                    ::shutdown(old->fd, SHUT_RDWR);
                    ++record.refusedConnections;
                }
            }
            connections.push_back(c);
            // The thread gets a weak pointer and takes a strong one for as long as it serves, so
            // Impl cannot vanish under serve(). weak_from_this() works only while a shared_ptr
            // owns Impl, hence the make_shared in the constructor.
            std::weak_ptr<Impl> weak = weak_from_this();
            c->thread = std::thread([weak, c] {
                core::setCurrentThreadName(QStringLiteral("rx-media"));
                auto self = weak.lock();
                if (self)
                    self->serve(*c);
                c->done.store(true);
                // A connection that ended gives back its socket (and whatever it still held
                // unread) at once, not when the next sender connects.
                if (self) {
                    std::lock_guard lock(self->mutex);
                    self->closeSocket(*c);
                } else {
                    ::shutdown(c->fd, SHUT_RDWR);
                }
                c->finished.store(true);
            });
        }
    }

    void refuse(Connection &c, const QString &why)
    {
        const QByteArray body = QJsonDocument(QJsonObject { { QStringLiteral("ok"), false },
                                                            { QStringLiteral("error"), why } })
                                    .toJson(QJsonDocument::Compact);
        std::uint8_t head[5];
        putU32(head, std::uint32_t(1 + body.size()));
        head[4] = HelloAck;
        ::send(c.fd, head, 5, MSG_NOSIGNAL);
        ::send(c.fd, body.constData(), std::size_t(body.size()), MSG_NOSIGNAL);
        std::lock_guard lock(mutex);
        ++record.refusedConnections;
    }

    // Goes in three steps: read and check the HELLO, claim the session under the mutex, then loop
    // over frames. A return before the `connected` callback means no `disconnected` either; after
    // it the loop is only left by ending or breaking, so the end is reported too.
    void serve(Connection &c)
    {
        // HELLO first, small, and all of it within the deadline counted from the accept.
        std::int64_t helloDeadline;
        int maxSessions;
        {
            std::lock_guard lock(mutex);
            helloDeadline = c.acceptedAt + std::int64_t(std::max(1, limits.helloTimeoutMs)) * 1000000;
            maxSessions = limits.maxSessions;
        }
        // Separate from readExact() because the HELLO has one deadline for all of it and is read
        // even while reading is switched off. A sender that trickles bytes gains no time by it.
        auto readHello = [&](std::uint8_t *p, std::size_t n) {
            pollfd pfd { c.fd, POLLIN, 0 };
            while (n > 0) {
                const std::int64_t left = helloDeadline - nowNs();
                if (left <= 0 || c.done.load())
                    return false;
                // Rounded up, so that the last fraction of a millisecond does not become a zero
                // timeout and a busy loop. The cap of 1000 ms makes sure `done` is looked at every
                // second or so.
                const int r = ::poll(&pfd, 1, int(std::min<std::int64_t>(left / 1000000 + 1, 1000)));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0)
                    return false;
                if (r == 0)
                    continue;
                const ssize_t got = ::recv(c.fd, p, n, 0);
                if (got < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                if (got <= 0)
                    return false;
                p += got;
                n -= std::size_t(got);
            }
            return true;
        };
        std::uint8_t head[5];
        if (!readHello(head, 5))
            return;
        const std::uint32_t helloLength = getU32(head);
        // The length counts the type byte, so 2 to 4096 allow 1 to 4095 bytes of JSON. The bound
        // comes before the allocation, because the number is the sender's.
        if (head[4] != Hello || helloLength < 2 || helloLength > 4096)
            return refuse(c, QStringLiteral("expected hello"));
        QByteArray hello(int(helloLength - 1), Qt::Uninitialized);
        if (!readHello(reinterpret_cast<std::uint8_t *>(hello.data()), std::size_t(hello.size())))
            return;
        const QJsonObject h = QJsonDocument::fromJson(hello).object();
        const QString session = h.value(QStringLiteral("session")).toString();
        Delegate del = delegateCopy();
        if (del.sessionKey && h.value(QStringLiteral("protocol")).toInt() != kKwProtocolVersion)
            return refuse(c, QStringLiteral("unsupported protocol version %1: this receiver speaks version %2")
                                 .arg(h.value(QStringLiteral("protocol")).toInt())
                                 .arg(kKwProtocolVersion));
        if (session.isEmpty() || session.size() > 128 || !del.acceptSession
            || !del.acceptSession(session, c.peer))
            return refuse(c, QStringLiteral("unknown session"));
        bool full = false;
        // Sealed from HELLO-ACK on, with this session's own keys.
        KwFrameSealer sealer;
        KwFrameOpener opener;
        if (del.sessionKey) {
            const QByteArray key = del.sessionKey(session, c.peer);
            if (key.isEmpty())
                return refuse(c, QStringLiteral("unknown session"));
            // Each direction has its own sub-key: the sealer uses the one towards the sender, the
            // opener the one towards us. The HELLO-ACK below still leaves unsealed; sealing starts
            // with the frames that follow it.
            sealer.setKey(KwPake::subKey(key, KwPake::MediaToSender));
            opener.setKey(KwPake::subKey(key, KwPake::MediaToReceiver));
        }
        {
            // One media connection per session: a new one replaces the old.
            std::lock_guard lock(mutex);
            // The accept loop may have dropped this connection to make room while the delegate was
            // answering; it must not claim a session then.
            if (c.done.load())
                return;
            int sessions = 0;
            bool replaces = false;
            for (auto &other : connections) {
                if (other.get() != &c && !other->session.isEmpty() && !other->done.load()) {
                    ++sessions;
                    replaces = replaces || other->session == session;
                }
            }
            // A sender that reconnects takes over its old slot: with a limit of 1 and the same
            // session open, `sessions` is 1 but `replaces` is true, so it gets in, while another
            // session would not. The refusal waits until the lock is released, because refuse()
            // takes it.
            full = !replaces && sessions >= maxSessions;
            for (auto &other : connections) {
                if (full)
                    break;
                if (other.get() != &c && other->session == session && !other->done.load()) {
                    other->done.store(true);
                    if (other->fd >= 0)
                        ::shutdown(other->fd, SHUT_RDWR);
                }
            }
            if (!full) {
                c.session = session;
                ++record.connections;
            }
            // A replaced connection may be asleep in waitUntilReading(), which a shutdown of its
            // socket does not wake.
            readingChanged.notify_all();
        }
        if (full)
            return refuse(c, QStringLiteral("too many streams"));
        const QByteArray ok = QJsonDocument(QJsonObject { { QStringLiteral("ok"), true } })
                                  .toJson(QJsonDocument::Compact);
        putU32(head, std::uint32_t(1 + ok.size()));
        head[4] = HelloAck;
        if (::send(c.fd, head, 5, MSG_NOSIGNAL) != 5
            || ::send(c.fd, ok.constData(), std::size_t(ok.size()), MSG_NOSIGNAL) != ok.size())
            return;
        // When a session is replaced, the old thread may report `disconnected` after the new one
        // reported `connected`, both with the same name, so the delegate must not rely on their
        // order.
        if (del.connected)
            del.connected(session);

        OpusDecoder *opus = nullptr;
        int opusError = 0;
        opus = opus_decoder_create(kOpusSampleRate, 2, &opusError);
        std::vector<opus_int16> pcm(std::size_t(kOpusSampleRate / 50) * 2 * 6); // up to 120 ms

        // `consumed` is a running total, and acknowledgements carry that total rather than an
        // increase, so a later one covers those before it.
        std::int64_t consumed = 0, acked = 0, lastAckAt = nowNs();
        std::int64_t lastTimeRequest = 0;
        std::int64_t offsetNs = 0, bestRtt = -1; // sender clock minus ours
        std::int64_t lastFrameNumber = -1, lastAudioPts = -1;
        QSize lastSize;
        bool alive = true;
        bool waitingForKeyFrame = false;
        std::int64_t keyFrameAskedAt = 0;
        // How long ago, on the sender's clock, a stamp of its clock was; nullopt until the
        // clock is known, and for stamps no stream of ours carries (more than an hour off).
        auto ageOf = [&](std::int64_t senderTime) -> std::optional<std::int64_t> {
            if (bestRtt < 0)
                return std::nullopt;
            // With our clock at 1000, an offset of 500 and a stamp of 1400, the sender's clock
            // reads 1500 and the age is 100. A stamp slightly ahead gives a small negative age,
            // which does not count as late.
            const std::int64_t age =
                wrappingDifference(std::int64_t(std::uint64_t(nowNs()) + std::uint64_t(offsetNs)), senderTime);
            constexpr std::int64_t kHour = 3600'000'000'000LL;
            if (age > kHour || age < -kHour)
                return std::nullopt;
            return age;
        };

        auto ack = [&] {
            if (consumed == acked)
                return;
            std::uint8_t b[8];
            putU64(b, std::uint64_t(consumed));
            alive = alive && sendFrame(c.fd, sealer, Ack, b, 8);
            acked = consumed;
            lastAckAt = nowNs();
        };
        auto duties = [&] {
            const std::int64_t now = nowNs();
            if (consumed != acked && (consumed - acked >= kAckBytes || now - lastAckAt >= kAckIntervalNs))
                ack();
            // lastTimeRequest starts at 0, so a first request goes out as soon as the clock reads
            // a second or more. Until it is answered ageOf() has nothing to go by, and no frame is
            // dropped for its age.
            if (now - lastTimeRequest >= kTimeRequestIntervalNs) {
                std::uint8_t b[8];
                putU64(b, std::uint64_t(now));
                alive = alive && sendFrame(c.fd, sealer, TimeRequest, b, 8);
                lastTimeRequest = now;
            }
        };
        duties();

        std::vector<std::uint8_t> body;
        QByteArray sealed, opened;
        const std::uint32_t overhead = opener.isActive() ? KwFrameSealer::kOverhead : 0;
        while (alive && !c.done.load()) {
            std::uint8_t type = 0;
            // Unsealed, the type comes with the length (one read fewer a frame).
            if (!readExact(c, head, opener.isActive() ? 4 : 5, duties))
                break;
            const std::uint32_t length = getU32(head);
            // A frame carries at least its type byte, so a sealed one must be longer than the
            // overhead. The upper bound is checked before the buffers are resized, because the
            // length is the sender's number.
            if (length <= overhead || length > kMaxFrameLength + overhead)
                break;
            if (opener.isActive()) {
                sealed.resize(qsizetype(length));
                if (!readExact(c, reinterpret_cast<std::uint8_t *>(sealed.data()), length, duties))
                    break;
                // Forged, replayed or out of order: the link ends here.
                if (!opener.open(sealed.constData(), length, opened)) {
                    qCWarning(lcMediaRx) << "a media frame failed authentication; closing the link";
                    break;
                }
                type = std::uint8_t(opened.at(0));
                body.assign(opened.constData() + 1, opened.constData() + opened.size());
            } else {
                type = head[4];
                body.resize(length - 1);
                if (!body.empty() && !readExact(c, body.data(), body.size(), duties))
                    break;
            }
            // Time replies are answers, not data: the sender does not count them in flight.
            // The count is of the frames as they would be unsealed (length, type, payload).
            if (type != TimeReply)
                consumed += 5 + std::int64_t(body.size());
            del = delegateCopy();
            if (type == Video && body.size() > 17) {
                // Video body: width and height, 4 bytes each, 8 bytes of pts, one byte not read
                // here, then the H.264 unit from byte 17. The size reported later is the
                // decoder's, not the one in this header.
                const int w = int(getU32(body.data()));
                const int hgt = int(getU32(body.data() + 4));
                Q_UNUSED(w);
                Q_UNUSED(hgt);
                const std::int64_t pts = std::int64_t(getU64(body.data() + 8));
                const std::uint8_t *unit = body.data() + 17;
                const std::size_t unitSize = body.size() - 17;
                // Only a view of `body`, without a copy: it must not outlive this round, as the
                // next frame reuses the buffer.
                const QByteArray unitData =
                    QByteArray::fromRawData(reinterpret_cast<const char *>(unit), qsizetype(unitSize));
                const auto stamp = kwh264::readCaptureStamp(unitData);
                const auto age = stamp ? ageOf(stamp->captureTime) : std::nullopt;
                const bool key = kwh264::containsKeyFrame(unitData);
                // A key frame that is itself too old is dropped as well, and the wait goes on. A
                // unit with no stamp, or one read before the clock is known, has no age and is
                // dropped only while waiting.
                if ((age && *age > kMaxVideoAgeNs) || (waitingForKeyFrame && !key)) {
                    // Too old to show, or built on one that was: wait for a key frame, and
                    // ask for one (again after a while, in case the answer was lost).
                    waitingForKeyFrame = true;
                    const std::int64_t now = nowNs();
                    const bool ask = keyFrameAskedAt == 0 || now - keyFrameAskedAt >= kMaxVideoAgeNs;
                    if (ask) {
                        alive = alive && sendFrame(c.fd, sealer, KeyFrameRequest, nullptr, 0);
                        keyFrameAskedAt = now;
                    }
                    {
                        std::lock_guard lock(mutex);
                        ++record.videoUnits;
                        ++record.videoLate;
                        record.keyFrameRequests += ask ? 1 : 0;
                    }
                    ack();
                    duties();
                    continue;
                }
                if (key) {
                    waitingForKeyFrame = false;
                    keyFrameAskedAt = 0;
                }
                bool produced;
                std::int64_t decodeNs = 0;
                QSize size;
                KwPixelBufferRef picture;
                bool wants;
                {
                    std::lock_guard lock(mutex);
                    ++record.videoUnits;
                    wants = wantsPictures;
                }
                {
                    std::lock_guard lock(c.decoderMutex);
                    // failedUnits() is used as a running total, so the difference around the call
                    // is what this unit added, and clearRecord() can reset the record without
                    // touching the decoder.
                    const auto failedBefore = c.decoder.failedUnits();
                    const std::int64_t decodeStart = nowNs();
                    produced = c.decoder.decode(unit, unitSize);
                    decodeNs = nowNs() - decodeStart;
                    size = c.decoder.frameSize();
                    // Unless pictures were asked for, the sample goes out with an empty image; its
                    // size, stamps and latency are still reported.
                    if (produced && wants)
                        picture = c.decoder.currentImage();
                    std::lock_guard lock2(mutex);
                    record.decodeFailures += c.decoder.failedUnits() - failedBefore;
                }
                if (produced) {
                    const std::int64_t decodedAt = nowNs();
                    KwMediaSampleBuffer sample;
                    sample.image = picture;
                    sample.size = size;
                    sample.pts = pts;
                    // The inner difference moves the capture stamp to our clock, the outer one
                    // measures from there. With an offset of 500, a capture at 2450 becomes 1950,
                    // and a decode finished at 2000 gives a latency of 50. Without a stamp no
                    // latency report is sent.
                    if (stamp) {
                        sample.frameNumber = stamp->frameNumber;
                        // decodedAt + offset - capture, on the sender's clock.
                        sample.latencyNs = wrappingDifference(decodedAt, wrappingDifference(stamp->captureTime, offsetNs));
                        if (stamp->capturedAt)
                            sample.captureAgeNs = wrappingDifference(decodedAt, wrappingDifference(stamp->capturedAt, offsetNs));
                        std::uint8_t b[32];
                        putU64(b, std::uint64_t(stamp->frameNumber));
                        putU64(b + 8, std::uint64_t(stamp->captureTime));
                        putU64(b + 16, std::uint64_t(sample.latencyNs));
                        putU64(b + 24, std::uint64_t(sample.captureAgeNs));
                        alive = alive && sendFrame(c.fd, sealer, Latency, b, 32);
                    }
                    {
                        std::lock_guard lock(mutex);
                        latest = findConnection(&c);
                        ++record.framesDecoded;
                        if (stamp && lastFrameNumber >= 0 && stamp->frameNumber <= lastFrameNumber)
                            ++record.framesOutOfOrder;
                        record.frames.push_back({ sample.frameNumber, size.width(), size.height(),
                                                  sample.latencyNs >= 0 ? sample.latencyNs / 1000 : -1,
                                                  decodeNs / 1000,
                                                  sample.captureAgeNs >= 0 ? sample.captureAgeNs / 1000 : -1 });
                        if (record.frames.size() > kMaxRecordedFrames)
                            record.frames.erase(record.frames.begin());
                    }
                    if (stamp)
                        lastFrameNumber = stamp->frameNumber;
                    // lastSize starts out invalid, so the first picture also reports a format, and
                    // formatChanged comes before the sample that has the new size.
                    if (size != lastSize) {
                        lastSize = size;
                        if (del.formatChanged)
                            del.formatChanged(session, size);
                    }
                    if (del.sampleBuffer)
                        del.sampleBuffer(session, sample);
                }
                ack(); // a picture is worth telling the sender about at once
            } else if (type == Audio && body.size() > 16) {
                // Audio body: the codec in byte 0, the pts in bytes 6 to 13, the packet from byte
                // 16; the other bytes are not read. The pts is in microseconds on the sender's
                // clock, hence the factor 1000 for ageOf().
                const std::uint8_t codec = body[0];
                const std::int64_t pts = std::int64_t(getU64(body.data() + 6));
                const std::uint8_t *packet = body.data() + 16;
                const std::size_t packetSize = body.size() - 16;
                const auto age = ageOf(pts * 1000);
                if (age && *age > kMaxAudioAgeNs) {
                    std::lock_guard lock(mutex);
                    ++record.audioPackets;
                    ++record.audioLate;
                    duties();
                    continue;
                }
                QByteArray out;
                if (codec == Opus && opus) {
                    // Capacity and result count samples per channel, and each takes 4 bytes for
                    // two 16-bit channels: 20 ms at 48000 Hz give 960, so 3840 bytes. A negative
                    // result is an error and leaves `out` empty.
                    const int frames = opus_decode(opus, packet, opus_int32(packetSize), pcm.data(),
                                                   int(pcm.size() / 2), 0);
                    if (frames > 0)
                        out = QByteArray(reinterpret_cast<const char *>(pcm.data()), frames * 4);
                } else if (codec == PCM) {
                    // Cut to whole stereo pairs, as a stray byte would shift the channels of what
                    // follows: 1003 bytes become 1000.
                    out = QByteArray(reinterpret_cast<const char *>(packet), qsizetype(packetSize & ~std::size_t(3)));
                }
                bool play;
                {
                    std::lock_guard lock(mutex);
                    ++record.audioPackets;
                    if (lastAudioPts >= 0 && pts < lastAudioPts)
                        ++record.audioOutOfOrder;
                    if (age)
                        record.audioAgeMaxUs = std::max(record.audioAgeMaxUs, *age / 1000);
                    if (!out.isEmpty()) {
                        ++record.audioDecoded;
                        record.audioSamples += out.size() / 4;
                    }
                    // One output serves all connections and is made with the first sound to play.
                    // It is written to after the lock is released, which holds because `audio` is
                    // reset only in stop(), once the connection threads are joined.
                    play = playsAudio;
                    if (play && !out.isEmpty() && !audio)
                        audio = std::make_unique<KwAudioOutput>();
                }
                lastAudioPts = pts;
                if (play && !out.isEmpty())
                    audio->write(out);
            } else if (type == Image && body.size() > 16) {
                // Width and height come first, and the JPEG starts at byte 16. Its bytes are
                // copied into the QByteArray, so the delegate may keep them after `body` is
                // reused.
                const QSize size(int(getU32(body.data())), int(getU32(body.data() + 4)));
                const QByteArray jpeg(reinterpret_cast<const char *>(body.data() + 16),
                                      qsizetype(body.size() - 16));
                {
                    std::lock_guard lock(mutex);
                    ++record.images;
                    record.lastImageSize = size;
                }
                if (del.image)
                    del.image(session, jpeg, size);
                ack();
            } else if (type == TimeReply && body.size() >= 16) {
                const std::int64_t t0 = std::int64_t(getU64(body.data()));
                const std::int64_t senderTime = std::int64_t(getU64(body.data() + 8));
                // The reply's arrival, not when we got round to reading it: it may have waited
                // behind media that was decoded first.
                // Only an echo of our own request is timed: any other t0 is the sender's number.
                const std::int64_t readAt = nowNs();
                // lastArrival is 0 when the kernel gave no stamp, and a converted stamp could fall
                // outside the exchange; the time of reading stands in for both.
                const std::int64_t t1 = c.lastArrival >= t0 && c.lastArrival <= readAt ? c.lastArrival : readAt;
                if (t0 == lastTimeRequest) {
                    // The sender is taken to have read its clock halfway: asked at 1000, answered
                    // at 1400 with 9200, the round trip is 400 and the offset 9200 - 1200 = 8000.
                    // The shortest round trip wins, as the error is at most half of it; of equal
                    // ones the newer is kept.
                    const std::int64_t rtt = t1 - t0;
                    if (rtt >= 0 && (bestRtt < 0 || rtt <= bestRtt)) {
                        bestRtt = rtt;
                        offsetNs = wrappingDifference(senderTime, t0 + rtt / 2);
                    }
                }
            }
            // Needed here as well as in readExact(), which runs the duties only when a poll times
            // out, and on a busy stream that seldom happens.
            duties();
        }
        if (opus)
            opus_decoder_destroy(opus);
        if (del.disconnected)
            del.disconnected(session);
    }

    // Closes a connection's socket once; call with `mutex` held (every shutdown() of another
    // thread takes it too, so a closed descriptor's number is never reused under it).
    void closeSocket(Connection &c)
    {
        // The descriptor becomes -1, so a second call does nothing and record() stops counting the
        // connection as open.
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
    }

    std::shared_ptr<Connection> findConnection(const Connection *c)
    {
        for (auto &p : connections)
            if (p.get() == c)
                return p;
        return nullptr;
    }
};

KwMediaReceiver::KwMediaReceiver() : d(std::make_shared<Impl>()) {}

KwMediaReceiver::~KwMediaReceiver() { stop(); }

void KwMediaReceiver::setLimits(const Limits &limits)
{
    std::lock_guard lock(d->mutex);
    d->limits = limits;
}

void KwMediaReceiver::setDelegate(Delegate delegate)
{
    std::lock_guard lock(d->mutex);
    d->delegate = std::move(delegate);
}

// An address with no IPv4 form returns false. Port 0 lets the system pick one, which getsockname()
// reads back for port(). Call stop() before listening again, because assigning over a std::thread
// that is still joinable ends the program.
bool KwMediaReceiver::listen(const QHostAddress &address, quint16 port)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    if (!ok)
        return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(v4);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || ::listen(fd, 16) < 0) {
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    std::lock_guard lock(d->mutex);
    d->listenFd = fd;
    d->port = ntohs(sa.sin_port);
    d->stopping = false;
    // The raw pointer is enough, as stop() joins this thread before Impl goes away. listenFd is
    // set above, before the thread that reads it starts.
    d->acceptThread = std::thread([impl = d.get()] {
        core::setCurrentThreadName(QStringLiteral("rx-media-accept"));
        impl->acceptLoop();
    });
    return true;
}

quint16 KwMediaReceiver::port() const
{
    std::lock_guard lock(d->mutex);
    return d->port;
}

// Flags and wakes everything, joins the accept thread so that no connection is added, takes the
// list, then joins each connection. The joins run without the mutex, because the threads need it
// to finish. A second call finds nothing left to do, so the destructor may follow an explicit
// stop().
void KwMediaReceiver::stop()
{
    std::list<std::shared_ptr<Impl::Connection>> connections;
    {
        std::lock_guard lock(d->mutex);
        d->stopping = true;
        if (d->listenFd >= 0)
            ::shutdown(d->listenFd, SHUT_RDWR);
        for (auto &c : d->connections) {
            c->done.store(true);
            if (c->fd >= 0)
                ::shutdown(c->fd, SHUT_RDWR);
        }
        d->readingChanged.notify_all();
    }
    if (d->acceptThread.joinable())
        d->acceptThread.join();
    {
        std::lock_guard lock(d->mutex);
        connections.swap(d->connections);
        d->latest.reset();
        if (d->listenFd >= 0)
            ::close(d->listenFd);
        d->listenFd = -1;
        d->port = 0;
    }
    for (auto &c : connections) {
        if (c->thread.joinable())
            c->thread.join();
        std::lock_guard lock(d->mutex);
        d->closeSocket(*c);
    }
    std::lock_guard lock(d->mutex);
    d->audio.reset();
}

// Only asks: the thread notices `done` and reports `disconnected` later on. An empty name would
// match the connections still waiting for their HELLO.
void KwMediaReceiver::closeSession(const QString &session)
{
    std::lock_guard lock(d->mutex);
    for (auto &c : d->connections) {
        if (c->session == session) {
            c->done.store(true);
            if (c->fd >= 0)
                ::shutdown(c->fd, SHUT_RDWR);
        }
    }
    d->readingChanged.notify_all();
}

bool KwMediaReceiver::hasSession(const QString &session) const
{
    std::lock_guard lock(d->mutex);
    for (auto &c : d->connections)
        if (c->session == session && !c->done.load())
            return true;
    return false;
}

void KwMediaReceiver::setWantsPictures(bool on)
{
    // Must be on before samples go to a KwMediaDisplaySurface, which fails for good on a buffer
    // without an image.
    std::lock_guard lock(d->mutex);
    d->wantsPictures = on;
}

void KwMediaReceiver::setPlaysAudio(bool on)
{
    std::lock_guard lock(d->mutex);
    d->playsAudio = on;
}

void KwMediaReceiver::setReading(bool on)
{
    std::lock_guard lock(d->mutex);
    // Off takes effect before a connection's next read. Its acknowledgements and clock requests
    // pause too, since they run on the same thread.
    d->reading = on;
    d->readingChanged.notify_all();
}

bool KwMediaReceiver::isReading() const
{
    std::lock_guard lock(d->mutex);
    return d->reading;
}

KwMediaRecord KwMediaReceiver::record() const
{
    std::lock_guard lock(d->mutex);
    KwMediaRecord r = d->record;
    // Counted from the sockets at this moment, so connections still waiting for their HELLO are
    // included and clearRecord() does not affect the number.
    r.openConnections = std::count_if(d->connections.begin(), d->connections.end(),
                                      [](const auto &c) { return c->fd >= 0; });
    return r;
}

void KwMediaReceiver::clearRecord()
{
    std::lock_guard lock(d->mutex);
    d->record = KwMediaRecord();
}

KwPixelBufferRef KwMediaReceiver::latestPicture() const
{
    std::shared_ptr<Impl::Connection> c;
    {
        std::lock_guard lock(d->mutex);
        // The pointer is copied and the mutex released before decoderMutex is taken, as serve()
        // locks the two the other way round. The copy keeps the connection alive meanwhile, and
        // its last picture stays available after the sender left, until stop().
        c = d->latest;
    }
    if (!c)
        return nullptr;
    std::lock_guard lock(c->decoderMutex);
    return c->decoder.currentImage();
}
