/*
 * Carries video, audio and images to a receiver over one TCP connection and reads back
 * acknowledgements, clock requests and latency reports. open() starts a reader thread that
 * connects, exchanges hello and then starts the writer thread. The send methods build a frame,
 * count it through admit() and queue it; the writer sends it when the wire window has room.
 * Impl::mutex guards the queue, the closing flag and the handlers, while the byte counts sit in a
 * status object shared with callers. Acknowledgements make room for waiting frames, and media that
 * waits too long is dropped.
 */
#include "Beamwright/KwMediaChannel.h"
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwH264Timestamp.h"
#include "Beamwright/KwPake.h"
#include "Beamwright/KwPixelBuffer.h"
#include "Beamwright/KwSecureFrame.h"
#include "core/ThreadName.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcMedia, "tavlo.beamwright.media", QtWarningMsg)

using namespace kwmedia;

// Filled by the reader thread and read through the status by others. samples keeps the newest 1024
// while count runs on: after 1500 reports there are 1024 samples and a count of 1500.
struct KwMediaSocketStatus::Latencies
{
    mutable std::mutex mutex;
    std::deque<KwMediaLatencySample> samples;
    std::int64_t count = 0;
};

// A hint for pacing, not a reservation: nothing is set aside for the caller, and a frame sent
// regardless is still taken up to the hard limit that admit() enforces.
bool KwMediaSocketStatus::readyToSendH264() const
{
    return m_open.load() && bytesInFlight() < m_videoWindow;
}

bool KwMediaSocketStatus::readyToSendPCMData() const
{
    return m_open.load() && bytesInFlight() < m_audioWindow;
}

std::int64_t KwMediaSocketStatus::latencyReports() const
{
    std::lock_guard lock(m_latencies->mutex);
    return m_latencies->count;
}

// Before the first report this is a default sample, since back() on an empty deque is undefined.
KwMediaLatencySample KwMediaSocketStatus::lastLatency() const
{
    std::lock_guard lock(m_latencies->mutex);
    return m_latencies->samples.empty() ? KwMediaLatencySample {} : m_latencies->samples.back();
}

// Oldest first. Asking for more than is held gives what there is: with 3 samples, a count of 10
// gives n = 3.
std::vector<KwMediaLatencySample> KwMediaSocketStatus::recentLatencies(std::size_t count) const
{
    std::lock_guard lock(m_latencies->mutex);
    const std::size_t n = std::min(count, m_latencies->samples.size());
    return std::vector<KwMediaLatencySample>(m_latencies->samples.end() - std::ptrdiff_t(n),
                                             m_latencies->samples.end());
}

namespace {

// Header and payload stay apart so that the payload can share the caller's bytes and need not be
// copied behind the header; writeAll() joins them on the wire. The longest header built here is
// video's, 5 + 17 = 22 bytes.
struct Outgoing
{
    std::uint8_t header[32];
    int headerSize = 0;
    QByteArray payload;
    std::int64_t sentAt = 0; // when the caller handed it over (monotonic ns)
    std::int64_t size() const { return headerSize + payload.size(); }
};

// Sends header and payload with one call where possible and carries on after a partial write. With
// a 22-byte header and a 1000-byte payload, a write of 500 finishes the header and leaves 478, so
// the payload resumes at byte 478 with 522 to go. False means the connection failed, perhaps in
// the middle of a frame.
bool writeAll(int fd, const Outgoing &frame)
{
    iovec iov[2];
    iov[0] = { const_cast<std::uint8_t *>(frame.header), std::size_t(frame.headerSize) };
    iov[1] = { const_cast<char *>(frame.payload.constData()), std::size_t(frame.payload.size()) };
    int first = 0;
    while (first < 2) {
        msghdr msg {};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = std::size_t(2 - first);
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // could end the process.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        std::size_t left = std::size_t(n);
        while (first < 2 && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < 2) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

// Reads exactly n bytes; false on EOF, error or (with a deadline) time-out.
bool readAll(int fd, void *out, std::size_t n, int timeoutMs = -1)
{
    auto *p = static_cast<std::uint8_t *>(out);
    while (n > 0) {
        // The time-out covers each wait for more bytes and starts anew after every partial read.
        // The default of -1 skips poll() and blocks in recv().
        if (timeoutMs >= 0) {
            pollfd pfd { fd, POLLIN, 0 };
            const int r = ::poll(&pfd, 1, timeoutMs);
            if (r <= 0)
                return false;
        }
        const ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= std::size_t(got);
    }
    return true;
}

// Connects without blocking so that poll() can bound the wait. Gives a blocking socket the caller
// must close, or -1; an address with no IPv4 form also gives -1.
int connectWithTimeout(const QHostAddress &address, quint16 port, int timeoutMs)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    if (!ok)
        return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(v4);
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    if (rc < 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    if (rc < 0) {
        pollfd pfd { fd, POLLOUT, 0 };
        if (::poll(&pfd, 1, timeoutMs) <= 0) {
            ::close(fd);
            return -1;
        }
        // poll() reports the socket ready when the attempt failed too, so the outcome has to be
        // read from SO_ERROR.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The socket blocks again from here, as the reader and writer loops expect. TCP_NODELAY keeps
    // small frames, such as clock replies, from being held back to be merged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::int64_t nowMicroseconds() { return KwPixelBuffer::monotonicNanoseconds() / 1000; }

} // namespace

// Held by shared pointer by the channel and by both threads, so it outlives the KwMediaChannel for
// as long as a thread still runs.
struct KwMediaChannel::Impl
{
    Options options;
    KwMediaSocketStatusPtr status = std::make_shared<KwMediaSocketStatus>();
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Outgoing> queue;
    bool closing = false;
    bool waitingForKeyFrame = false;
    int fd = -1;
    std::thread reader, writer;
    std::function<void(const KwMediaLatencySample &)> latencyHandler;
    std::function<void()> closedHandler;
    std::once_flag closedOnce;
    std::int64_t staleLoggedAt = 0;
    std::int64_t staleAudioLogged = 0, staleVideoLogged = 0;

    // A wire window of 0 or less means that none was set, and the video window stands in for it.
    std::int64_t wireWindow() const
    {
        return options.wireWindow > 0 ? options.wireWindow : options.videoWindow;
    }
    // Written and not yet acknowledged.
    std::int64_t onWire() const { return status->m_written.load() - status->m_consumed.load(); }

    // Call with mutex held. From now on sendVideo() drops units that are not key frames, until a
    // key frame has been admitted.
    void wantKeyFrame()
    {
        waitingForKeyFrame = true;
        status->m_keyFrameWanted.store(true);
    }

    // Drops the audio and video at the head of the queue that waited too long to leave (call
    // with `mutex` held). They were counted in flight but never reach the receiver, so they
    // leave the count again.
    void dropStale(std::int64_t now)
    {
        bool droppedVideo = false;
        // Index of the first frame kept. Frames other than audio and video do not age, so they are
        // stepped over and not removed.
        std::size_t i = 0;
        while (i < queue.size()) {
            const Outgoing &f = queue[i];
            const bool audio = f.header[4] == Audio, video = f.header[4] == Video;
            if (!audio && !video) {
                ++i;
                continue;
            }
            if (now - f.sentAt <= (audio ? options.maxAudioAgeNs : options.maxVideoAgeNs))
                break; // the queue is in the order frames were handed over
            status->m_queued.fetch_sub(f.size());
            (audio ? status->m_staleAudio : status->m_staleVideo).fetch_add(1);
            droppedVideo = droppedVideo || video;
            queue.erase(queue.begin() + std::ptrdiff_t(i));
        }
        if (droppedVideo) {
            // The units queued behind a dropped one refer to it: they go too, up to a key frame.
            bool key = false;
            // Take the queue V1, A2, V3, K4 with V1 too old: V1 went above, A2 is passed over, V3
            // is dropped and the key frame K4 ends the search. Without K4 the stream could not
            // resume from the queue, so a new key frame is asked for.
            while (i < queue.size() && !key) {
                const Outgoing &f = queue[i];
                if (f.header[4] != Video) {
                    ++i;
                } else if (f.header[21] & 1) {
                    key = true;
                } else {
                    status->m_queued.fetch_sub(f.size());
                    status->m_staleVideo.fetch_add(1);
                    queue.erase(queue.begin() + std::ptrdiff_t(i));
                }
            }
            if (!key)
                wantKeyFrame();
        }
        const std::int64_t a = status->m_staleAudio.load(), v = status->m_staleVideo.load();
        // At most one line a second, giving the drops since the last line and not the totals.
        if ((a != staleAudioLogged || v != staleVideoLogged) && now - staleLoggedAt >= 1'000'000'000) {
            qCWarning(lcMedia).nospace() << "receiver behind: dropped " << a - staleAudioLogged
                                         << " audio packets and " << v - staleVideoLogged
                                         << " video units that could not leave in time";
            staleAudioLogged = a;
            staleVideoLogged = v;
            staleLoggedAt = now;
        }
    }
    KwFrameSealer sealer; // writer thread only
    KwFrameOpener opener; // reader thread only

    // The stored descriptor is closed here and nowhere earlier. Both threads are done with Impl by
    // then, so neither can touch a number the system has since given to another file; elsewhere
    // the socket is just shut down.
    ~Impl()
    {
        if (fd >= 0)
            ::close(fd);
    }

    // A frame that comes while closing, or before there is a socket, is thrown away. dropStale()
    // runs here as well as in the writer, so the queue is trimmed even while the writer is stuck
    // in a blocking send.
    void enqueue(Outgoing &&frame, bool urgent = false)
    {
        std::lock_guard lock(mutex);
        if (closing || fd < 0)
            return;
        dropStale(KwPixelBuffer::monotonicNanoseconds());
        if (urgent)
            queue.push_front(std::move(frame));
        else
            queue.push_back(std::move(frame));
        wake.notify_one();
    }

    // Answers a clock request ahead of queued media (not counted: replies are not
    // acknowledged). A receiver that keeps asking without reading must not grow the queue: a
    // reply still waiting to go out is brought up to date with the newer request instead.
    void answerTimeRequest(const std::uint8_t *t)
    {
        std::lock_guard lock(mutex);
        if (closing || fd < 0)
            return;
        // Replies go in front of everything else, so a waiting one is the first.
        if (queue.empty() || queue.front().header[4] != TimeReply)
            queue.push_front(frame(TimeReply, 16, {}));
        // Bytes 5 to 12 give the request's own 8 bytes back; bytes 13 to 20 hold our clock in
        // nanoseconds.
        Outgoing &reply = queue.front();
        std::memcpy(reply.header + 5, t, 8);
        putU64(reply.header + 13, std::uint64_t(KwPixelBuffer::monotonicNanoseconds()));
        wake.notify_one();
    }

    // Header: length, type, then `fixed` bytes that the caller fills.
    static Outgoing frame(std::uint8_t type, int fixed, const QByteArray &payload)
    {
        // The length field covers the type, the fixed fields and the payload, but not its own 4
        // bytes. Video with 17 fixed bytes and a 1000-byte payload has a 22-byte header, a length
        // field of 1018 and a size() of 1022.
        Outgoing f;
        f.headerSize = 5 + fixed;
        putU32(f.header, std::uint32_t(1 + fixed + payload.size()));
        f.header[4] = type;
        f.payload = payload;
        return f;
    }

    // Counts a frame in flight unless it would pass the hard limit.
    bool admit(const Outgoing &f)
    {
        const std::int64_t size = f.headerSize + f.payload.size();
        // On a closed channel the frame is refused without being counted as dropped.
        if (!status->m_open.load())
            return false;
        // The limit itself may be reached: with a limit of 1000 and 900 in flight, a frame of 100
        // is admitted and one of 101 is refused.
        if (status->bytesInFlight() + size > options.hardLimit) {
            status->m_dropped.fetch_add(1);
            return false;
        }
        status->m_queued.fetch_add(size);
        return true;
    }

    // Marks the channel closed, wakes the writer so that it ends, and calls the closed handler at
    // most once. The handler is copied and called outside the lock, so it may use the channel.
    void finish()
    {
        status->m_open.store(false);
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex);
            closing = true;
            queue.clear();
            handler = closedHandler;
            wake.notify_all();
        }
        std::call_once(closedOnce, [&] {
            if (handler)
                handler();
        });
    }

    // Takes one frame at a time from the front of the queue and sends it with the lock released,
    // so senders are not blocked by a slow network.
    void writerLoop()
    {
        for (;;) {
            Outgoing f;
            {
                std::unique_lock lock(mutex);
                for (;;) {
                    if (closing)
                        return;
                    // Checked on every turn, so a frame that grew old while waiting for the window
                    // is not sent. The window is tested before a frame goes and not against its
                    // size: with one byte of room left, a large frame still leaves whole.
                    dropStale(KwPixelBuffer::monotonicNanoseconds());
                    // Clock replies never wait; media waits while the wire window is full.
                    if (!queue.empty()
                        && (queue.front().header[4] == TimeReply || onWire() < wireWindow()))
                        break;
                    // An empty queue sleeps until someone queues a frame or closes. With frames
                    // waiting, the 20 ms limit brings the writer back to drop old ones even if no
                    // acknowledgement comes.
                    if (queue.empty())
                        wake.wait(lock);
                    else
                        wake.wait_for(lock, std::chrono::milliseconds(20));
                }
                f = std::move(queue.front());
                queue.pop_front();
                // Counted before the bytes leave, because the reader ignores an acknowledgement
                // above m_written and could otherwise lose one that came back quickly. The size is
                // the unsealed one.
                if (f.header[4] != TimeReply)
                    status->m_written.fetch_add(f.size());
            }
            if (sealer.isActive()) {
                // Sealed at the last moment: a waiting time reply was brought up to date in
                // the queue, and the counter follows the order on the wire.
                Outgoing sealed;
                // Everything from the type byte on is sealed together with the payload; the new
                // 4-byte length is all that stays readable.
                sealed.payload = sealer.seal(f.header + 4, std::size_t(f.headerSize - 4), f.payload.constData(),
                                             std::size_t(f.payload.size()));
                putU32(sealed.header, std::uint32_t(sealed.payload.size()));
                sealed.headerSize = 4;
                f = std::move(sealed);
            }
            // Shutting the socket down makes the reader's recv() return, and the reader then runs
            // finish().
            if (!writeAll(fd, f)) {
                ::shutdown(fd, SHUT_RDWR);
                return;
            }
        }
    }

    // Reads frames until the connection ends or one breaks the rules, then closes the channel.
    // Handlers called from here hold up reading, and with it the acknowledgements the writer waits
    // for.
    void readerLoop()
    {
        std::uint8_t head[5];
        std::vector<std::uint8_t> body;
        QByteArray sealed, opened;
        const std::uint32_t overhead = opener.isActive() ? KwFrameSealer::kOverhead : 0;
        // Unsealed, the type comes with the length (one read fewer a frame).
        while (readAll(fd, head, opener.isActive() ? 4 : 5)) {
            const std::uint32_t length = getU32(head);
            // At least one byte must be left for the type once the sealing overhead is taken off;
            // otherwise length - 1 or opened.at(0) below would go wrong. The upper bound caps what
            // gets allocated.
            if (length <= overhead || length > kMaxFrameLength + overhead)
                break;
            if (opener.isActive()) {
                sealed.resize(qsizetype(length));
                if (!readAll(fd, sealed.data(), length))
                    break;
                // Forged, replayed or out of order: the link ends here.
                if (!opener.open(sealed.constData(), length, opened)) {
                    qCWarning(lcMedia) << "a frame from the receiver failed authentication; closing";
                    break;
                }
                // The type is the first byte inside the seal; it goes where the unsealed path has
                // read it, so the switch serves both.
                head[4] = std::uint8_t(opened.at(0));
                body.assign(opened.constData() + 1, opened.constData() + opened.size());
            } else {
                body.resize(length - 1);
                if (!body.empty() && !readAll(fd, body.data(), body.size()))
                    break;
            }
            switch (head[4]) {
            case Ack:
                if (body.size() >= 8) {
                    // A running total, not the size of one frame. With 5000 written and 3000
                    // consumed, 4000 is accepted and leaves 1000 on the wire, while 6000 or 2000
                    // is ignored.
                    const auto consumed = std::int64_t(getU64(body.data()));
                    // Never more than was sent, never backwards.
                    if (consumed <= status->m_written.load() && consumed > status->m_consumed.load()) {
                        status->m_consumed.store(consumed);
                        std::lock_guard lock(mutex);
                        wake.notify_one(); // the wire window may have room again
                    }
                }
                break;
            case KeyFrameRequest: {
                std::lock_guard lock(mutex);
                wantKeyFrame();
                break;
            }
            case TimeRequest:
                if (body.size() >= 8)
                    answerTimeRequest(body.data());
                break;
            case Latency:
                // Three 8-byte fields are required; a fourth, the capture age, is read when the
                // body has 32 bytes, else it keeps its default.
                if (body.size() >= 24) {
                    KwMediaLatencySample s;
                    s.frameNumber = std::int64_t(getU64(body.data()));
                    s.captureTime = std::int64_t(getU64(body.data() + 8));
                    s.latencyNs = std::int64_t(getU64(body.data() + 16));
                    if (body.size() >= 32)
                        s.captureAgeNs = std::int64_t(getU64(body.data() + 24));
                    {
                        std::lock_guard lock(status->m_latencies->mutex);
                        status->m_latencies->samples.push_back(s);
                        if (status->m_latencies->samples.size() > 1024)
                            status->m_latencies->samples.pop_front();
                        ++status->m_latencies->count;
                    }
                    // Copied under the lock and called without it, so the handler may replace
                    // itself or close the channel.
                    std::function<void(const KwMediaLatencySample &)> handler;
                    {
                        std::lock_guard lock(mutex);
                        handler = latencyHandler;
                    }
                    if (handler)
                        handler(s);
                }
                break;
            default:
                break; // unknown types are skipped
            }
        }
        ::shutdown(fd, SHUT_RDWR);
        // Reached however the loop ended, including after a failed write or a close() elsewhere,
        // since both shut the socket down.
        finish();
    }
};

// Returns at once; connecting and the hello happen on the reader thread, which also calls ready,
// with nullopt on success or with the error.
std::shared_ptr<KwMediaChannel> KwMediaChannel::open(const QHostAddress &address, quint16 port,
                                                     const QString &sessionToken,
                                                     const Options &options, ReadyBlock ready)
{
    std::shared_ptr<KwMediaChannel> channel(new KwMediaChannel);
    auto d = std::make_shared<Impl>();
    channel->d = d;
    d->options = options;
    d->status->m_videoWindow = options.videoWindow;
    d->status->m_audioWindow = options.audioWindow;
    // Set before the thread starts, because the status methods use this pointer without a null
    // check.
    d->status->m_latencies = std::make_shared<KwMediaSocketStatus::Latencies>();
    d->reader = std::thread([d, address, port, sessionToken, ready] {
        core::setCurrentThreadName(QStringLiteral("kw-media-read"));
        // finish() comes first, so a closed handler that is already set runs before ready gets the
        // error.
        auto fail = [&](const QString &why) {
            qCWarning(lcMedia) << "media channel to" << address.toString() << port << why;
            d->finish();
            if (ready)
                ready(core::Error(QStringLiteral("KwMediaChannel"), 1, why));
        };
        const int fd = connectWithTimeout(address, port, d->options.connectTimeoutMs);
        if (fd < 0)
            return fail(QStringLiteral("could not connect"));
        {
            std::lock_guard lock(d->mutex);
            // close() may have come while connecting. It found no descriptor to shut down, so the
            // socket is closed here.
            if (d->closing) {
                ::close(fd);
                return;
            }
            d->fd = fd;
        }
        const QByteArray hello = QJsonDocument(QJsonObject {
                                                   { QStringLiteral("session"), sessionToken },
                                                   { QStringLiteral("protocol"), kKwProtocolVersion },
                                                   { QStringLiteral("audioCodec"), d->options.audioCodec },
                                               })
                                     .toJson(QJsonDocument::Compact);
        if (!writeAll(fd, Impl::frame(Hello, 0, hello)))
            return fail(QStringLiteral("could not say hello"));
        std::uint8_t head[5];
        // A length of 0 would make the answer's size -1, and the upper bound limits what is
        // allocated for a peer not yet accepted. The 5 bytes hold the length and the type, so
        // length - 1 bytes are still to come.
        if (!readAll(fd, head, 5, d->options.connectTimeoutMs) || head[4] != HelloAck
            || getU32(head) == 0 || getU32(head) > 65536)
            return fail(QStringLiteral("no hello answer"));
        QByteArray answer(int(getU32(head) - 1), Qt::Uninitialized);
        if (!readAll(fd, answer.data(), std::size_t(answer.size()), d->options.connectTimeoutMs))
            return fail(QStringLiteral("no hello answer"));
        const QJsonObject reply = QJsonDocument::fromJson(answer).object();
        if (!reply.value(QStringLiteral("ok")).toBool())
            return fail(QStringLiteral("refused: %1").arg(reply.value(QStringLiteral("error")).toString()));
        // The hello went unsealed; sealing starts with the next frame. The keys, one for each
        // direction, must be in place before the writer thread starts, as the sealer has no lock.
        if (!d->options.sessionKey.isEmpty()) {
            d->sealer.setKey(KwPake::subKey(d->options.sessionKey, KwPake::MediaToReceiver));
            d->opener.setKey(KwPake::subKey(d->options.sessionKey, KwPake::MediaToSender));
        }
        // From here admit() accepts frames.
        d->status->m_open.store(true);
        d->writer = std::thread([d] {
            core::setCurrentThreadName(QStringLiteral("kw-media-write"));
            d->writerLoop();
        });
        // The writer already runs, so frames sent from within ready go out; acknowledgements are
        // read once it has returned.
        if (ready)
            ready(std::nullopt);
        d->readerLoop();
    });
    return channel;
}

// Threads still joinable when Impl is destroyed would end the process, so close() has to run
// first.
KwMediaChannel::~KwMediaChannel() { close(); }

// After the length and type the header holds width at byte 5, height at 9, the time in
// microseconds at 13 and the key flag at 21, where dropStale() looks for it. Negative sizes are
// sent as 0, and an empty unit is ignored.
void KwMediaChannel::sendVideo(const QByteArray &unit, int width, int height)
{
    if (unit.isEmpty())
        return;
    const bool key = kwh264::containsKeyFrame(unit);
    Outgoing f = Impl::frame(Video, 17, unit);
    putU32(f.header + 5, std::uint32_t(std::max(width, 0)));
    putU32(f.header + 9, std::uint32_t(std::max(height, 0)));
    putU64(f.header + 13, std::uint64_t(nowMicroseconds()));
    f.header[21] = key ? 1 : 0;
    f.sentAt = KwPixelBuffer::monotonicNanoseconds();
    {
        std::lock_guard lock(d->mutex);
        // Units after a gap refer to one the receiver did not get, so they are dropped here until
        // a key frame comes.
        if (d->waitingForKeyFrame && !key) {
            d->status->m_dropped.fetch_add(1);
            return;
        }
    }
    // A refused unit leaves such a gap, so the next one accepted has to be a key frame.
    if (!d->admit(f)) {
        std::lock_guard lock(d->mutex);
        d->wantKeyFrame();
        return;
    }
    {
        // Cleared after admit() and not before: a key frame that was refused must leave the wait
        // in place.
        std::lock_guard lock(d->mutex);
        d->waitingForKeyFrame = false;
        d->status->m_keyFrameWanted.store(false);
    }
    d->enqueue(std::move(f));
}

// Sends one encoded packet. The time is taken once and used twice, in nanoseconds for ageing in
// the queue and in microseconds for the header.
void KwMediaChannel::sendAudioPacket(const QByteArray &packet)
{
    if (packet.isEmpty())
        return;
    Outgoing f = Impl::frame(Audio, 16, packet);
    f.header[5] = Opus;
    f.header[6] = 2;
    putU32(f.header + 7, kOpusSampleRate);
    f.sentAt = KwPixelBuffer::monotonicNanoseconds();
    putU64(f.header + 11, std::uint64_t(f.sentAt / 1000));
    putU16(f.header + 19, kOpusFramesPerPacket);
    if (d->admit(f))
        d->enqueue(std::move(f));
}

void KwMediaChannel::sendPCM(const QByteArray &pcm)
{
    if (pcm.size() < 4)
        return;
    // At most 65535 frames per frame of the channel.
    for (qsizetype off = 0; off < pcm.size(); off += 65532 * 4) {
        // The frame count at byte 19 has 16 bits, so long input is split. At 4 bytes a frame,
        // 300000 bytes become a part of 262128 bytes (65532 frames) and one of 37872 (9468
        // frames).
        const QByteArray part = pcm.mid(off, 65532 * 4);
        Outgoing f = Impl::frame(Audio, 16, part);
        f.header[5] = PCM;
        f.header[6] = 2;
        putU32(f.header + 7, kOpusSampleRate);
        f.sentAt = KwPixelBuffer::monotonicNanoseconds();
        putU64(f.header + 11, std::uint64_t(f.sentAt / 1000));
        putU16(f.header + 19, std::uint16_t(part.size() / 4));
        if (d->admit(f))
            d->enqueue(std::move(f));
    }
}

// Images count towards the limits like other media, but dropStale() does not remove them, so
// sentAt is left unset.
void KwMediaChannel::sendImage(const QByteArray &jpeg, int width, int height)
{
    if (jpeg.isEmpty())
        return;
    Outgoing f = Impl::frame(Image, 16, jpeg);
    putU32(f.header + 5, std::uint32_t(std::max(width, 0)));
    putU32(f.header + 9, std::uint32_t(std::max(height, 0)));
    putU64(f.header + 13, std::uint64_t(nowMicroseconds()));
    if (d->admit(f))
        d->enqueue(std::move(f));
}

KwMediaSocketStatusPtr KwMediaChannel::status() const { return d->status; }

bool KwMediaChannel::isOpen() const { return d->status->isOpen(); }

// May be called more than once, and from a handler on the reader thread. Frames still queued are
// discarded, and the shutdown wakes a reader blocked in recv() or a writer blocked in a send.
void KwMediaChannel::close()
{
    if (!d)
        return;
    {
        std::lock_guard lock(d->mutex);
        d->closing = true;
        d->queue.clear();
        if (d->fd >= 0)
            ::shutdown(d->fd, SHUT_RDWR);
        d->wake.notify_all();
    }
    d->status->m_open.store(false);
    const auto self = std::this_thread::get_id();
    // The reader goes first because it is the thread that starts the writer: once it is joined,
    // d->writer can no longer change.
    for (std::thread *t : { &d->reader, &d->writer }) {
        if (!t->joinable())
            continue;
        // A thread cannot join itself. Detached, it runs to its end on its own reference to Impl.
        if (t->get_id() == self)
            t->detach();
        else
            t->join();
    }
}

void KwMediaChannel::setLatencyHandler(std::function<void(const KwMediaLatencySample &)> handler)
{
    std::lock_guard lock(d->mutex);
    d->latencyHandler = std::move(handler);
}

// Set it early: finish() uses up closedOnce even without a handler, so one set afterwards is not
// called.
void KwMediaChannel::setClosedHandler(std::function<void()> handler)
{
    std::lock_guard lock(d->mutex);
    d->closedHandler = std::move(handler);
}
