// What sealing the media channel costs at 1080p30: the CPU time to seal (sender) and open
// (receiver) each access unit of the kit's compressor, and the capture-to-decoded latency of
// the same live stream over loopback with the channel sealed and unsealed (the unsealed
// framing is the one of the build before, byte for byte), in alternating rounds.
//
//   build/bin/bench-seal [rounds]         (default 3 rounds of 150 frames each way)
#include "BenchStats.h"
#include "Beamwright/KwH264TestPattern.h"
#include "Beamwright/KwMediaChannel.h"
#include "Beamwright/KwPake.h"
#include "Beamwright/KwSecureFrame.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "ZyScreenService/KwMediaReceiver.h"
#include <QCoreApplication>
#include <QHostAddress>
#include <thread>

namespace {
const int kWidth = 1920, kHeight = 1080, kFps = 30;

// Live frames at 30 fps through a fresh channel; the latencies the receiver reported (ms).
std::vector<double> stream(KwMediaReceiver &rx, const QByteArray &sessionKey, int frames)
{
    KwMediaChannel::Options options;
    options.sessionKey = sessionKey;
    std::atomic<int> ready { 0 };
    auto channel = KwMediaChannel::open(QHostAddress::LocalHost, rx.port(), QStringLiteral("bench"), options,
                                        [&](const core::OptionalError &e) { ready = e ? 2 : 1; });
    while (ready == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ready != 1)
        return {};
    Kwh264ImageCompressor c;
    c.setResolution(QSizeF(kWidth, kHeight));
    c.setFps(kFps);
    c.setBitrate(8388608);
    c.setup();
    c.setCompletionHandler([&](const QByteArray &unit, int w, int h) { channel->sendVideo(unit, w, h); });
    auto buffer = KwPixelBuffer::create(kWidth, kHeight);
    kwh264::TestPattern pattern;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        pattern.paint(*buffer, i);
        buffer->setCaptureTime(KwPixelBuffer::monotonicNanoseconds());
        c.compressRawImage(buffer);
        next += std::chrono::microseconds(1000000 / kFps);
        std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> out;
    for (const auto &s : channel->status()->recentLatencies())
        if (s.frameNumber >= 10) // past the first second's clock estimate
            out.push_back(double(s.latencyNs) / 1e6);
    channel->close();
    return out;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    // CPU: every unit of 300 frames (10 s at 30 fps, 8 Mbit/s), sealed and opened.
    Kwh264ImageCompressor c;
    c.setResolution(QSizeF(kWidth, kHeight));
    c.setFps(kFps);
    c.setBitrate(8388608);
    c.setup();
    std::vector<QByteArray> units;
    c.setCompletionHandler([&](const QByteArray &data, int, int) { units.push_back(data); });
    auto buffer = KwPixelBuffer::create(kWidth, kHeight);
    for (int i = 0; i < 300; ++i) {
        kwh264::TestPattern().paint(*buffer, i);
        c.compressRawImage(buffer);
    }
    const QByteArray key = KwPake::subKey(QByteArray(32, 's'), KwPake::MediaToReceiver);
    KwFrameSealer sealer(key);
    KwFrameOpener opener(key);
    std::vector<double> tSeal, tOpen, sizes;
    QByteArray plain;
    std::uint8_t header[18] = { 0x02 };
    for (const QByteArray &u : units) {
        auto t0 = std::chrono::steady_clock::now();
        const QByteArray sealed = sealer.seal(header, sizeof header, u.constData(), std::size_t(u.size()));
        tSeal.push_back(bench::msSince(t0));
        t0 = std::chrono::steady_clock::now();
        if (!opener.open(sealed.constData(), std::size_t(sealed.size()), plain))
            return 1;
        tOpen.push_back(bench::msSince(t0));
        sizes.push_back(double(u.size()) / 1024.0);
    }
    std::printf("1920x1080 at %d fps, %zu access units\n", kFps, units.size());
    bench::print("unit size", sizes, "KiB");
    bench::print("seal per unit (sender)", tSeal);
    bench::print("open per unit (receiver)", tOpen);

    // Latency: the same live stream over loopback, unsealed and sealed in turn.
    KwMediaReceiver rx;
    KwMediaReceiver::Delegate plainDelegate, sealedDelegate;
    plainDelegate.acceptSession = [](const QString &, const QHostAddress &) { return true; };
    sealedDelegate = plainDelegate;
    const QByteArray sessionKey(32, 'k');
    sealedDelegate.sessionKey = [&](const QString &, const QHostAddress &) { return sessionKey; };
    rx.setPlaysAudio(false);
    if (!rx.listen(QHostAddress::LocalHost))
        return 1;
    std::vector<double> unsealed, sealedLatency;
    for (int r = 0; r < rounds; ++r) {
        rx.setDelegate(plainDelegate);
        const auto a = stream(rx, QByteArray(), 150);
        unsealed.insert(unsealed.end(), a.begin(), a.end());
        rx.setDelegate(sealedDelegate);
        const auto b = stream(rx, sessionKey, 150);
        sealedLatency.insert(sealedLatency.end(), b.begin(), b.end());
    }
    bench::print("latency, unsealed (before)", unsealed);
    bench::print("latency, sealed", sealedLatency);
    rx.stop();
    return 0;
}
