// The whole sending path at 1080p, at 30 and 60 frames a second:
//   capture   XShm grab of a 1920x1080 area of the X screen (the engine's grabber)
//   encode    BGRA -> I420 (libyuv) and H.264 (the kit's compressor), as one call
//   send      hand-off of the unit to the media channel
//   decode    in a separate receiver process, over loopback
//   latency   capture to decoded, as the receiver reports it back
// A second process paints desktop-like content (text lines, a scrolling page, a moving block)
// onto the screen at the frame rate, so every frame changes. The sender's CPU time is this
// process's alone. Beside the figures: the copy of one 1080p BGRA frame, the physical floor.
//
//   bench-pipeline [seconds per rate = 10] [bitrate = 33554432]
//
// With "shaped" it runs the app's settings instead (the compressor set to 24 frames a second,
// fed 30, the picture refreshed every 15) over a link that carries exactly the bitrate: the sender
// reaches the receiver through a relay process that forwards the sender's bytes at the
// bitrate and the receiver's replies at once. For each quality it prints the output over each
// second against the bitrate, the send queue (bytes sent and not yet acknowledged, in ms of
// the link) at its peak and at the end, the frames skipped, and capture to decoded.
//   bench-pipeline shaped [seconds = 30] [quality ... = 1 3 5]
#include "BenchStats.h"
#include "Beamwright/KwH264TestPattern.h"
#include "Beamwright/KwH264Timestamp.h"
#include "Beamwright/KwMediaChannel.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "ImageDataProvider/X11ScreenGrabber.h"
#include "ZyScreenService/KwMediaReceiver.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <arpa/inet.h>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <ctime>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

constexpr int W = 1920, H = 1080;


// Child: paints the pattern onto the root window at `fps` until killed. The picture goes to
// the X server through shared memory (as a desktop's programs hand over large pictures), so
// the server spends one copy on it rather than reading 8 MB from a socket each frame while
// the grab waits its turn; without MIT-SHM it falls back to XPutImage. The scrolling page is
// painted once beforehand, `frames` frames' worth, and each frame copies its rows from there
// (the same pictures as painting each frame anew, for a millisecond of the painter's time
// instead of four, which would otherwise compete with the pipeline being measured); after
// `frames` frames the page starts over.
[[noreturn]] void painter(int fps, int frames)
{
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy)
        _exit(1);
    const int screen = DefaultScreen(dpy);
    Window root = RootWindow(dpy, screen);
    GC gc = XCreateGC(dpy, root, 0, nullptr);
    XShmSegmentInfo shm {};
    XImage *img = nullptr;
    KwPixelBufferRef buffer;
    if (XShmQueryExtension(dpy)) {
        img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, nullptr, &shm, W, H);
        if (img) {
            shm.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * H, IPC_CREAT | 0600);
            void *mem = shm.shmid >= 0 ? shmat(shm.shmid, nullptr, 0) : reinterpret_cast<void *>(-1);
            if (mem != reinterpret_cast<void *>(-1)) {
                shm.shmaddr = img->data = static_cast<char *>(mem);
                shm.readOnly = True;
                if (XShmAttach(dpy, &shm)) {
                    XSync(dpy, False);
                    buffer = KwPixelBuffer::wrap(static_cast<std::uint8_t *>(mem), W, H,
                                                 img->bytes_per_line, {});
                }
            }
            if (shm.shmid >= 0)
                shmctl(shm.shmid, IPC_RMID, nullptr); // goes away with the process
        }
    }
    const bool useShm = buffer != nullptr;
    if (!useShm) {
        buffer = KwPixelBuffer::create(W, H);
        img = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0,
                           reinterpret_cast<char *>(buffer->baseAddress()), W, H, 32,
                           buffer->bytesPerRow());
    }
    const kwh264::TestPattern pattern;
    using TP = kwh264::TestPattern;
    const int pageRows = H - TP::kTitleHeight + frames * pattern.scroll;
    std::vector<std::uint32_t> page(std::size_t(pageRows) * W);
    for (int r = 0; r < pageRows; ++r)
        TP::paintPageRow(page.data() + std::size_t(r) * W, W, TP::kTitleHeight + r);
    for (int y = 0; y < TP::kTitleHeight; ++y)
        TP::paintTitleRow(reinterpret_cast<std::uint32_t *>(buffer->row(y)), W);
    const auto start = std::chrono::steady_clock::now();
    for (std::int64_t n = 0;; ++n) {
        const std::int64_t frame = n % frames;
        for (int y = TP::kTitleHeight; y < H; ++y)
            std::memcpy(buffer->row(y), page.data() + std::size_t(y - TP::kTitleHeight + frame * pattern.scroll) * W,
                        std::size_t(W) * 4);
        TP::paintBlock(*buffer, frame);
        if (useShm)
            XShmPutImage(dpy, root, gc, img, 0, 0, 0, 0, W, H, False);
        else
            XPutImage(dpy, root, gc, img, 0, 0, 0, 0, W, H);
        XSync(dpy, False);
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 * (n + 1) / fps));
    }
}

// Child: the shaped link. Accepts one connection on `listenFd`, connects to the receiver on
// `rxPort`, and forwards what the sender writes at `bitsPerSecond` (a token bucket: while the
// sender has nothing to send it holds at most 2 ms of the rate, so bursts stay small; while it
// has, what a late wake-up of this process owes is paid), the receiver's replies as they come.
[[noreturn]] void relay(int listenFd, quint16 rxPort, std::int64_t bitsPerSecond,
                        std::atomic<std::int64_t> *forwarded)
{
    const int from = ::accept(listenFd, nullptr, nullptr);
    const int to = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(rxPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (from < 0 || to < 0 || ::connect(to, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        _exit(1);
    const int one = 1;
    ::setsockopt(to, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(from, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const double bytesPerNs = double(bitsPerSecond) / 8e9;
    const double most = std::max(2e6 * bytesPerNs, 1500.0);
    double tokens = 0;
    std::int64_t last = KwPixelBuffer::monotonicNanoseconds();
    std::vector<char> buf(1 << 16);
    auto writeAll = [](int fd, const char *p, ssize_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd, p, std::size_t(n));
            if (w <= 0)
                _exit(0);
            p += w;
            n -= w;
        }
    };
    for (;;) {
        const std::int64_t now = KwPixelBuffer::monotonicNanoseconds();
        tokens += double(now - last) * bytesPerNs;
        last = now;
        pollfd fds[2] = { { from, short(tokens >= 1 ? POLLIN : 0), 0 }, { to, POLLIN, 0 } };
        // Wait for replies, and for the sender's bytes once the link has room for some.
        const int waitMs = tokens >= 1 ? 5 : 1;
        if (::poll(fds, 2, waitMs) < 0)
            _exit(1);
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(to, buf.data(), buf.size());
            if (n <= 0)
                _exit(0);
            writeAll(from, buf.data(), n);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const std::size_t room = std::min(buf.size(), std::size_t(tokens));
            const ssize_t n = ::read(from, buf.data(), std::max<std::size_t>(room, 1));
            if (n <= 0)
                _exit(0);
            tokens -= double(n);
            writeAll(to, buf.data(), n);
            forwarded->fetch_add(n);
        } else if (tokens >= 1) {
            tokens = std::min(tokens, most); // idle: the link's unused time is gone
        }
    }
}

// Child: the receiver. Writes its port to `portFd`, serves until `controlFd` closes, then
// writes its record to `recordPath`.
[[noreturn]] void receiver(int portFd, int controlFd, const char *recordPath)
{
    KwMediaReceiver rx;
    KwMediaReceiver::Delegate del;
    del.acceptSession = [](const QString &, const QHostAddress &) { return true; };
    rx.setDelegate(del);
    rx.setPlaysAudio(false);
    if (!rx.listen(QHostAddress(QStringLiteral("127.0.0.1"))))
        _exit(1);
    const quint16 port = rx.port();
    if (::write(portFd, &port, sizeof port) != sizeof port)
        _exit(1);
    char c;
    while (::read(controlFd, &c, 1) > 0) {
        if (c == 'r') { // record and clear
            QFile f(QString::fromLocal8Bit(recordPath));
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.write(QJsonDocument(rx.record().toJson()).toJson(QJsonDocument::Compact));
            f.close();
            rx.clearRecord();
            if (::write(portFd, &c, 1) != 1)
                _exit(1);
        }
    }
    rx.stop();
    _exit(0);
}

struct RunResult
{
    std::vector<double> capture, encode, encodeKey, encodeOther, send, captureEncode, latency, decode,
        outputKiB;
    std::vector<bool> key; // per frame measured, beside capture and encode
    std::vector<double> bitsPerSecond; // output over each second measured
    int frames = 0, skipped = 0, received = 0;
    int skippedByCompressor = 0; // of the skipped: the link had no room (the rate control)
    double queuePeakMs = 0, queueEndMs = 0; // bytes not yet acknowledged, in time of the link
    double linkQueuePeakMs = 0, linkQueueEndMs = 0; // bytes the shaped link has not carried yet
    double cpuPerFrame = 0, cores = 0;
};

// How a run is set up: the frames captured a second, the compressor's nominal rate.
struct RunSettings
{
    int fps = 30;
    int compressorFps = 30;
    int seconds = 10;
    std::int64_t bitrate = 33554432;
    quint16 port = 0; // the receiver's, or the shaped link's
    // The shaped link's count of the sender's bytes it carried (shared with the relay).
    const std::atomic<std::int64_t> *forwarded = nullptr;
};

RunResult run(const RunSettings &settings, int controlFd, int portFd, const char *recordPath)
{
    const int fps = settings.fps, seconds = settings.seconds;
    const std::int64_t bitrate = settings.bitrate;
    const quint16 port = settings.port;
    RunResult r;
    auto grabber = X11ScreenGrabber::create(QRect(0, 0, W, H));
    if (!grabber) {
        std::fprintf(stderr, "no X server or no 1920x1080 screen\n");
        std::exit(1);
    }
    grabber->setShowCursor(false);
    std::atomic<int> ready { 0 };
    auto channel = KwMediaChannel::open(QHostAddress(QStringLiteral("127.0.0.1")), port,
                                        QStringLiteral("bench"), {},
                                        [&](const core::OptionalError &e) { ready = e ? 2 : 1; });
    while (ready.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ready.load() != 1) {
        std::fprintf(stderr, "no receiver\n");
        std::exit(1);
    }
    auto status = channel->status();
    // Every latency report, not only the last ones the status keeps.
    std::mutex latencyMutex;
    std::vector<KwMediaLatencySample> latencies;
    channel->setLatencyHandler([&](const KwMediaLatencySample &sample) {
        std::lock_guard lock(latencyMutex);
        latencies.push_back(sample);
    });
    Kwh264ImageCompressor compressor;
    compressor.setResolution(QSizeF(W, H));
    compressor.setFps(settings.compressorFps);
    compressor.setKeyFrameInterval(15);
    compressor.setMaxBitrate(std::max<std::int64_t>(bitrate, 33554432));
    compressor.setBitrate(bitrate);
    compressor.setup();
    double sendMs = 0;
    QByteArray unit; // shared with the channel, not copied
    const double msPerByte = 8000.0 / double(bitrate);
    // What the sender handed to the socket and the link has not carried yet (the media
    // channel's few bytes before its first frame aside).
    const std::int64_t forwardedBefore = settings.forwarded ? settings.forwarded->load() : 0;
    const auto linkQueueMs = [&] {
        const std::int64_t carried = settings.forwarded->load() - forwardedBefore;
        return double(std::max<std::int64_t>(status->bytesQueued() - carried, 0)) * msPerByte;
    };
    compressor.setCompletionHandler([&](const QByteArray &data, int w, int h) {
        unit = data;
        const auto t0 = std::chrono::steady_clock::now();
        channel->sendVideo(data, w, h);
        sendMs = bench::msSince(t0);
        r.queuePeakMs = std::max(r.queuePeakMs, double(status->bytesInFlight()) * msPerByte);
        if (settings.forwarded)
            r.linkQueuePeakMs = std::max(r.linkQueuePeakMs, linkQueueMs());
    });
    const int warmup = fps; // one second
    const int total = warmup + fps * seconds;
    const auto period = std::chrono::nanoseconds(1000000000LL / fps);
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    double cpu0 = 0;
    std::chrono::steady_clock::time_point wall0;
    std::int64_t firstMeasured = 0; // the encoder's number of the first frame measured
    r.bitsPerSecond.assign(std::size_t(seconds), 0.0);
    for (int i = 0; i < total; ++i) {
        std::this_thread::sleep_until(start + period * i);
        if (i == warmup) {
            cpu0 = bench::cpuMs();
            wall0 = std::chrono::steady_clock::now();
            firstMeasured = compressor.encodedFrameCount();
            compressor.takeSkippedFrames();
            r.queuePeakMs = 0;
            r.linkQueuePeakMs = 0;
        }
        auto t0 = std::chrono::steady_clock::now();
        const std::int64_t grabStart = KwPixelBuffer::monotonicNanoseconds();
        KwPixelBufferRef frame = grabber->grab();
        const double captureMs = bench::msSince(t0);
        if (!frame)
            continue;
        // End to end counts from the start of the grab.
        frame->setCaptureTime(grabStart);
        if (!status->readyToSendH264()) {
            if (i >= warmup)
                ++r.skipped;
            continue;
        }
        t0 = std::chrono::steady_clock::now();
        unit.clear();
        sendMs = 0;
        compressor.compressRawImage(frame);
        const double encodeMs = bench::msSince(t0) - sendMs;
        if (i >= warmup && unit.isEmpty()) {
            ++r.skipped; // the rate control left it out: the link had no room
            ++r.skippedByCompressor;
            continue;
        }
        if (i >= warmup) {
            // By when the frame was captured: a late loop does not move bits between seconds.
            const double at = double(grabStart - KwPixelBuffer::monotonicNanoseconds()) / 1e9
                + bench::msSince(wall0) / 1000.0;
            r.bitsPerSecond[std::size_t(std::clamp(int(at), 0, seconds - 1))] += unit.size() * 8.0;
            r.capture.push_back(captureMs);
            r.encode.push_back(encodeMs);
            (kwh264::containsKeyFrame(unit) ? r.encodeKey : r.encodeOther).push_back(encodeMs);
            r.send.push_back(sendMs);
            r.captureEncode.push_back(captureMs + encodeMs);
            r.outputKiB.push_back(unit.size() / 1024.0);
            r.key.push_back(kwh264::containsKeyFrame(unit));
            ++r.frames;
        }
    }
    const double wallMs = bench::msSince(wall0);
    const double cpu = bench::cpuMs() - cpu0;
    r.cpuPerFrame = cpu / std::max(r.frames + r.skipped, 1);
    r.cores = cpu / wallMs;
    r.queueEndMs = double(status->bytesInFlight()) * msPerByte;
    if (settings.forwarded)
        r.linkQueueEndMs = linkQueueMs();
    // Wait for the last acknowledgement, then collect the receiver's side.
    for (int k = 0; k < 5000 && status->bytesInFlight() > 0; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard lock(latencyMutex);
        for (const auto &s : latencies)
            if (s.frameNumber >= firstMeasured)
                r.latency.push_back(double(s.latencyNs) / 1e6);
    }
    channel->setLatencyHandler(nullptr);
    channel->close();
    char c = 'r';
    if (::write(controlFd, &c, 1) == 1 && ::read(portFd, &c, 1) == 1) {
        QFile f(QString::fromLocal8Bit(recordPath));
        if (f.open(QIODevice::ReadOnly)) {
            const QJsonObject rec = QJsonDocument::fromJson(f.readAll()).object();
            const QJsonArray frames = rec.value(QStringLiteral("frames")).toArray();
            for (const auto &v : frames) {
                const QJsonObject fr = v.toObject();
                if (fr.value(QStringLiteral("frame")).toInteger() >= firstMeasured) {
                    r.decode.push_back(fr.value(QStringLiteral("decodeUs")).toDouble() / 1000.0);
                    ++r.received;
                }
            }
        }
    }
    return r;
}

} // namespace

// Opens a listening socket on 127.0.0.1 and a relay process behind it that forwards to the
// receiver's port at `bitsPerSecond`; returns the relay's port and its process.
std::pair<quint16, pid_t> startRelay(quint16 rxPort, std::int64_t bitsPerSecond, const std::vector<int> &closeInChild,
                                     std::atomic<std::int64_t> *forwarded)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        std::fprintf(stderr, "no relay socket\n");
        std::exit(1);
    }
    const pid_t pid = fork();
    if (pid == 0) {
        for (int c : closeInChild)
            ::close(c);
        relay(fd, rxPort, bitsPerSecond, forwarded);
    }
    ::close(fd);
    return { ntohs(addr.sin_port), pid };
}

void printRun(const char *title, const RunResult &r)
{
    std::printf("\n== %s: %d frames sent, %d skipped (%d by the rate control, %d link not ready), %d decoded\n",
                title, r.frames, r.skipped, r.skippedByCompressor, r.skipped - r.skippedByCompressor,
                r.received);
    bench::print("capture (grab)", r.capture);
    bench::print("convert + encode", r.encode);
    bench::print("  of key frames", r.encodeKey);
    bench::print("  of other frames", r.encodeOther);
    bench::print("send (hand-off)", r.send);
    bench::print("capture + convert + encode", r.captureEncode);
    bench::print("decode (receiver)", r.decode);
    bench::print("end to end (capture to decoded)", r.latency);
    bench::print("output per frame", r.outputKiB, "KiB");
    std::printf("sender CPU: %.2f ms per frame, %.2f cores\n", r.cpuPerFrame, r.cores);
}

int main(int argc, char **argv)
{
    const bool shaped = argc > 1 && std::strcmp(argv[1], "shaped") == 0;
    if (shaped) {
        --argc;
        ++argv;
    }
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : (shaped ? 30 : 10);
    const std::int64_t bitrate = !shaped && argc > 2 ? std::atoll(argv[2]) : 33554432;
    std::vector<int> qualities;
    for (int a = 2; shaped && a < argc; ++a)
        qualities.push_back(std::atoi(argv[a]));
    if (shaped && qualities.empty())
        qualities = { 1, 3, 5 };
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "bench-pipeline needs an X server (DISPLAY), e.g. scripts/with-test-services\n");
        return 1;
    }
    char recordPath[] = "/tmp/bench-pipeline-XXXXXX";
    const int tmp = mkstemp(recordPath);
    if (tmp >= 0)
        ::close(tmp);

    // The receiver process (forked before any thread exists).
    int toRx[2], fromRx[2];
    if (pipe(toRx) != 0 || pipe(fromRx) != 0)
        return 1;
    const pid_t rxPid = fork();
    if (rxPid == 0) {
        ::close(toRx[1]);
        ::close(fromRx[0]);
        receiver(fromRx[1], toRx[0], recordPath);
    }
    ::close(toRx[0]);
    ::close(fromRx[1]);
    quint16 port = 0;
    if (::read(fromRx[0], &port, sizeof port) != sizeof port)
        return 1;

    if (shaped) {
        std::printf("1920x1080, the compressor at 24 frames a second fed 30, the picture refreshed every 15, "
                    "over a link of exactly the bitrate, %d s per quality\n", seconds);
        auto *forwarded = static_cast<std::atomic<std::int64_t> *>(
            mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        if (forwarded == MAP_FAILED)
            return 1;
        new (forwarded) std::atomic<std::int64_t>(0);
        for (int quality : qualities) {
            const std::int64_t rate = KwAVSessionUtility::qualityBitrate(quality);
            const pid_t painterPid = fork();
            if (painterPid == 0) {
                ::close(toRx[1]);
                ::close(fromRx[0]);
                painter(30, 30 * (seconds + 3));
            }
            const auto [relayPort, relayPid] = startRelay(port, rate, { toRx[1], fromRx[0] }, forwarded);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const RunResult r = run({ .fps = 30, .compressorFps = 24, .seconds = seconds, .bitrate = rate,
                                      .port = relayPort, .forwarded = forwarded },
                                    toRx[1], fromRx[0], recordPath);
            ::kill(painterPid, SIGKILL);
            waitpid(painterPid, nullptr, 0);
            ::kill(relayPid, SIGKILL);
            waitpid(relayPid, nullptr, 0);
            char title[96];
            std::snprintf(title, sizeof title, "quality %d, %lld bit/s", quality, (long long)rate);
            printRun(title, r);
            std::printf("output over each second, %% of the bitrate:");
            for (double bits : r.bitsPerSecond)
                std::printf(" %.0f", bits * 100 / double(rate));
            std::vector<double> percent;
            for (double bits : r.bitsPerSecond)
                percent.push_back(bits * 100 / double(rate));
            const bench::Stats p = bench::stats(percent);
            std::printf("\n  min %.1f%%, median %.1f%%, max %.1f%%, mean %.1f%%\n", p.min, p.median,
                        percent.empty() ? 0.0 : *std::max_element(percent.begin(), percent.end()), p.mean);
            const bench::Stats l = bench::stats(r.latency);
            std::printf("send queue (not yet carried by the link): peak %.0f ms, at the end %.0f ms\n"
                        "  (not yet acknowledged by the receiver: peak %.0f ms, at the end %.0f ms)\n"
                        "capture to decoded: median %.1f ms, p95 %.1f ms\n",
                        r.linkQueuePeakMs, r.linkQueueEndMs, r.queuePeakMs, r.queueEndMs, l.median, l.p95);
        }
        ::close(toRx[1]);
        waitpid(rxPid, nullptr, 0);
        ::unlink(recordPath);
        return 0;
    }

    // The copy floor.
    {
        auto a = KwPixelBuffer::create(W, H), b = KwPixelBuffer::create(W, H);
        std::vector<double> copy;
        for (int i = 0; i < 200; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            std::memcpy(b->baseAddress(), a->baseAddress(), a->dataSize());
            copy.push_back(bench::msSince(t0));
        }
        std::printf("1920x1080, bitrate %lld bit/s, %d s per rate\n\n", (long long)bitrate, seconds);
        bench::print("copy of one BGRA frame (8294400 B)", copy);
    }

    for (int fps : { 30, 60 }) {
        const pid_t painterPid = fork();
        if (painterPid == 0) {
            ::close(toRx[1]);
            ::close(fromRx[0]);
            painter(fps, fps * (seconds + 3)); // the warm-up second and the run, with room
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const RunResult r = run({ .fps = fps, .compressorFps = fps, .seconds = seconds, .bitrate = bitrate, .port = port },
                                toRx[1], fromRx[0], recordPath);
        ::kill(painterPid, SIGKILL);
        waitpid(painterPid, nullptr, 0);
        char title[64];
        std::snprintf(title, sizeof title, "%d frames a second", fps);
        printRun(title, r);
        if (const char *dir = std::getenv("BENCH_PIPELINE_FRAMES")) {
            // One line per frame, for looking at which frames make the slow tail.
            const std::string path = std::string(dir) + "/frames-" + std::to_string(fps) + ".csv";
            if (FILE *f = std::fopen(path.c_str(), "w")) {
                std::fprintf(f, "frame,key,KiB,capture_ms,convert_encode_ms\n");
                for (std::size_t i = 0; i < r.capture.size(); ++i)
                    std::fprintf(f, "%zu,%d,%.1f,%.3f,%.3f\n", i, int(r.key[i]), r.outputKiB[i],
                                 r.capture[i], r.encode[i]);
                std::fclose(f);
            }
        }
    }
    ::close(toRx[1]);
    waitpid(rxPid, nullptr, 0);
    ::unlink(recordPath);
    return 0;
}
