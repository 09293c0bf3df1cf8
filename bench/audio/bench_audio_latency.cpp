// Sound latency end to end. The casting engine captures the sender's output and sends it
// through the kit to a tavlo-receiver on loopback, which plays it into a sound server of its
// own; this program plays clicks into the sender's output and records the receiver's sink,
// both on this process's monotonic clock:
//
// - a click is played at the moment its first sample leaves the sender's sink: the time its
//   chunk was written plus the stream's latency, less the samples after it in the chunk;
// - it is rendered at the moment its first sample reached the receiver's sink: the time the
//   recording of that sink's monitor was read, less the recording's latency and the samples
//   after it that were read with it.
//
// Each click is 2 ms of a 4 kHz tone at full scale, every 300 ms, after 3 s of warming up
// (the first sound reaches a monitor about 2 s late). Halfway, the receiver stops reading for
// 300 ms, as a hiccup of the network would hold sound up; the clicks after it are reported
// apart. Prints min, median and p95 of the delay,
// and, as the X display is cast at the same time, of the pictures' latency (sent to decoded)
// that the receiver measured, to set the sound beside.
//
//   scripts/with-test-services build/bin/bench-audio-latency 60
#include "BenchStats.h"
#include "Beamwright/KwDeviceController.h"
#include "Beamwright/KwPixelBuffer.h"
#include "ImageDataProvider/X11Support.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/UserDefaults.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QThread>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <thread>
#include <vector>

namespace {

struct NoPrompt : PasscodeProtocol
{
    void validatePasscode(PasscodeValidator *) override {}
};

constexpr int kRate = 48000, kChunk = 240; // 5 ms chunks
constexpr int kClickFrames = 96;           // 2 ms
constexpr int kPeriodFrames = kRate * 300 / 1000;

std::int64_t now() { return KwPixelBuffer::monotonicNanoseconds(); }

pa_simple *openStream(const char *server, pa_stream_direction_t dir, const char *device)
{
    pa_sample_spec spec { PA_SAMPLE_S16LE, kRate, 2 };
    pa_buffer_attr attr {};
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = std::uint32_t(kChunk * 4 * 4);
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(kChunk * 4);
    int error = 0;
    pa_simple *s = pa_simple_new(server, "bench", dir, device, "clicks", &spec, nullptr, &attr, &error);
    if (!s)
        std::fprintf(stderr, "sound server: %s\n", pa_strerror(error));
    return s;
}

void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int clicks = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;

    // The receiver's server first: the receiver process starts on it.
    privateservers::PrivatePulseServer receiverPulse;
    if (!receiverPulse.start()) {
        std::fprintf(stderr, "no PulseAudio server could be started\n");
        return 1;
    }
    const QByteArray receiverServer = "unix:" + qgetenv("XDG_RUNTIME_DIR") + "/pulse/native";
    ReceiverFixture rx;
    qputenv("PULSE_SINK", "tavlo_test_out");
    const int index = rx.start(QJsonObject { { "name", "Bench Sound" } });
    qunsetenv("PULSE_SINK");
    if (index < 0) {
        std::fprintf(stderr, "receiver: %s\n", qPrintable(rx.lastError()));
        return 1;
    }
    // Then the sender's: the engine's audio switch and capture work on it.
    privateservers::PrivatePulseServer senderPulse;
    if (!senderPulse.start()) {
        std::fprintf(stderr, "no second PulseAudio server could be started\n");
        return 1;
    }
    KwGenericDeviceDataTransmitter::appEnableAACELD();
    core::UserDefaults::standard().setString(QStringLiteral("kAudioSwitch"), QStringLiteral("kAudioSwitchOn"));
    kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(rx));
    if (!kitfixture::mirrorTo(QStringLiteral("Bench Sound"), std::make_shared<NoPrompt>())) {
        std::fprintf(stderr, "could not reach the receiver\n");
        return 1;
    }
    auto &session = KwAVSessionUtility::sharedInstance();
    session.startAudioSession(); // the sender's default output is now the casting device
    const bool pictures = x11::serverAvailable();
    if (pictures)
        session.startCapture(AbstractCaptureDevice(kCaptureDeviceMainDisplay, x11::mainDisplayID(),
                                                   kCaptureDeviceMainDisplay), 3);

    std::atomic<bool> done { false };
    std::mutex mutex;
    std::vector<std::int64_t> played, rendered;

    // Records the receiver's sink.
    std::thread recorder([&] {
        pa_simple *rec = openStream(receiverServer.constData(), PA_STREAM_RECORD, "tavlo_test_out.monitor");
        if (!rec)
            return;
        std::vector<std::int16_t> buf(kChunk * 2);
        bool inClick = false;
        int quiet = 0;
        while (!done.load()) {
            int error = 0;
            if (pa_simple_read(rec, buf.data(), buf.size() * 2, &error) < 0)
                break;
            const std::int64_t readAt = now();
            const pa_usec_t latency = pa_simple_get_latency(rec, &error);
            for (int i = 0; i < kChunk; ++i) {
                const bool loud = std::abs(int(buf[std::size_t(2 * i)])) > 8000;
                if (loud && !inClick) {
                    inClick = true;
                    const std::int64_t at = readAt - std::int64_t(latency) * 1000
                        - std::int64_t(kChunk - i) * 1'000'000'000LL / kRate;
                    std::lock_guard lock(mutex);
                    rendered.push_back(at);
                }
                quiet = loud ? 0 : quiet + 1;
                if (quiet > kRate / 20)
                    inClick = false;
            }
        }
        pa_simple_free(rec);
    });

    // Plays the clicks into the sender's output.
    std::thread player([&] {
        pa_simple *out = openStream(nullptr, PA_STREAM_PLAYBACK, nullptr);
        if (!out)
            return;
        std::vector<std::int16_t> buf(kChunk * 2);
        std::int64_t frame = 0;
        const std::int64_t warmFrames = std::int64_t(kRate) * 3;
        int sent = 0;
        while (!done.load() && sent < clicks) {
            int clickAt = -1;
            for (int i = 0; i < kChunk; ++i, ++frame) {
                const std::int64_t f = frame - warmFrames;
                const bool click = f >= 0 && f % kPeriodFrames < kClickFrames;
                if (f >= 0 && f % kPeriodFrames == 0)
                    clickAt = i;
                const auto v = click ? std::int16_t(30000 * std::sin(2 * M_PI * 4000 * double(f % kPeriodFrames) / kRate)) : 0;
                buf[std::size_t(2 * i)] = buf[std::size_t(2 * i + 1)] = v;
            }
            int error = 0;
            if (pa_simple_write(out, buf.data(), buf.size() * 2, &error) < 0)
                break;
            if (clickAt >= 0) {
                const pa_usec_t latency = pa_simple_get_latency(out, &error);
                const std::int64_t at = now() + std::int64_t(latency) * 1000
                    - std::int64_t(kChunk - clickAt) * 1'000'000'000LL / kRate;
                std::lock_guard lock(mutex);
                played.push_back(at);
                ++sent;
            }
        }
        pa_simple_drain(out, nullptr);
        pa_simple_free(out);
    });

    const std::int64_t start = now();
    const std::int64_t hiccupAt = start + 3'000'000'000LL + std::int64_t(clicks) * 150'000'000LL;
    const std::int64_t deadline = start + (3 + std::int64_t(clicks) * 3 / 10 + 3) * 1'000'000'000LL;
    while (now() < hiccupAt)
        spin(100);
    rx.command(index, QJsonObject { { "cmd", "mediaReading" }, { "on", false } });
    spin(300);
    rx.command(index, QJsonObject { { "cmd", "mediaReading" }, { "on", true } });
    const std::int64_t hiccupEnd = now();
    while (now() < deadline)
        spin(100);
    done = true;
    player.join();
    recorder.join();
    session.stopAudioSession();
    session.stopCapture();

    // Pairs each click played with the first rendering after it (within 300 ms).
    std::vector<double> before, after;
    std::size_t r = 0;
    for (std::int64_t p : played) {
        while (r < rendered.size() && rendered[r] < p - 50'000'000)
            ++r;
        if (r < rendered.size() && rendered[r] - p < 300'000'000LL) {
            if (p < hiccupAt)
                before.push_back(double(rendered[r] - p) / 1e6);
            else if (p > hiccupEnd + 500'000'000LL)
                after.push_back(double(rendered[r] - p) / 1e6);
        }
    }
    std::printf("clicks played %zu, rendered %zu\n", played.size(), rendered.size());
    bench::print("click played -> rendered there", before);
    bench::print("the same after a 300 ms hold-up", after);
    const QJsonObject media = rx.media(index);
    std::printf("receiver: %lld packets, %lld late\n", media.value("audioPackets").toInteger(),
                media.value("audioLate").toInteger());
    std::vector<double> frames;
    for (const QJsonValue &f : media.value("frames").toArray())
        if (f.toObject().value("latencyUs").toInteger() >= 0)
            frames.push_back(double(f.toObject().value("latencyUs").toInteger()) / 1000);
    if (!frames.empty())
        bench::print("picture sent -> decoded there", frames);
    return 0;
}
