// Encoding 1080p desktop-like frames with the kit's compressor at a given rate:
// milliseconds per frame (conversion included), the CPU time each frame takes on all the
// encoder's threads together (which the machine's other load barely changes), output size,
// and, decoded afterwards by the receiver's decoder, the luma PSNR of key frames, of the frames
// just before and after them, and of the rest (a skipped frame is not counted: the receiver
// keeps showing the one before).
//   bench-encode [fps=30] [frames=300] [bitrate=8388608] [compressor fps=fps]
// Frames are fed `fps` a second with their capture times; the compressor is set to
// `compressor fps` (the capture session sets 24 and feeds 30).
#include "BenchStats.h"
#include "Beamwright/KwH264TestPattern.h"
#include "Beamwright/KwH264Timestamp.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "ZyScreenService/H264Decoder.h"
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <libyuv.h>
#include <thread>

namespace {

// The luma plane of a BGRA picture.
std::vector<std::uint8_t> luma(const KwPixelBuffer &picture)
{
    const int w = picture.width(), h = picture.height();
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(w / 2) * (h / 2)), v(u.size());
    libyuv::ARGBToI420(picture.baseAddress(), int(picture.bytesPerRow()), y.data(), w, u.data(), w / 2,
                       v.data(), w / 2, w, h);
    return y;
}

double psnr(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b)
{
    double sum = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
    }
    const double mse = sum / double(std::max<std::size_t>(a.size(), 1));
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The pre-painted scene runs forwards, then backwards, and so on: it moves on smoothly, never
// cuts back to its start (a cut is a different picture every so often, which the frame of the
// cut pays for whatever the rate control does).
constexpr int kPoolFrames = 60;
std::size_t place(std::size_t frame)
{
    const std::size_t cycle = 2 * (kPoolFrames - 1);
    const std::size_t at = frame % cycle;
    return at < kPoolFrames ? at : cycle - at;
}

} // namespace


int main(int argc, char **argv)
{
    const int fps = argc > 1 ? std::atoi(argv[1]) : 30;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 300;
    const long long rate = argc > 3 ? std::atoll(argv[3]) : 8388608;
    const int compressorFps = argc > 4 ? std::atoi(argv[4]) : fps;
    const int w = 1920, h = 1080;
    Kwh264ImageCompressor c;
    c.setResolution(QSizeF(w, h));
    c.setFps(compressorFps);
    c.setKeyFrameInterval(15);
    c.setMaxBitrate(std::max<long long>(rate, 33554432));
    c.setBitrate(rate);
    c.setup();
    std::vector<double> times, keyTimes, otherTimes, sizes, cpuTimes, keyCpu, otherCpu;
    std::vector<QByteArray> units; // for the picture's quality, afterwards
    QByteArray unit;
    c.setCompletionHandler([&](const QByteArray &data, int, int) { unit = data; });
    // Pre-paint a few frames so painting does not count.
    std::vector<KwPixelBufferRef> pool;
    for (int i = 0; i < kPoolFrames; ++i) {
        pool.push_back(KwPixelBuffer::create(w, h));
        kwh264::TestPattern().paint(*pool.back(), i);
    }
    const double cpu0 = bench::cpuMs();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        const auto due = start + std::chrono::microseconds(1000000LL * i / fps);
        std::this_thread::sleep_until(due);
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = bench::cpuMs();
        const KwPixelBufferRef &picture = pool[place(i)];
        picture->setCaptureTime(KwPixelBuffer::monotonicNanoseconds());
        c.compressRawImage(picture);
        const double ms = bench::msSince(t0);
        const double cpuFrame = bench::cpuMs() - c0;
        times.push_back(ms);
        cpuTimes.push_back(cpuFrame);
        const bool key = kwh264::containsKeyFrame(unit);
        (key ? keyTimes : otherTimes).push_back(ms);
        (key ? keyCpu : otherCpu).push_back(cpuFrame);
        sizes.push_back(unit.size() / 1024.0);
        units.push_back(unit);
    }
    const double wall = bench::msSince(start);
    const double cpu = bench::cpuMs() - cpu0;
    std::printf("1920x1080 at %d fps (the compressor set to %d), %d frames, target %lld bit/s, the picture "
                "refreshed every 15\n", fps, compressorFps, frames, rate);
    bench::print("convert + encode per frame", times);
    bench::print("  of key frames", keyTimes);
    bench::print("  of other frames", otherTimes);
    bench::print("CPU time per frame", cpuTimes);
    bench::print("  of key frames", keyCpu);
    bench::print("  of other frames", otherCpu);
    bench::print("output per frame", sizes, "KiB");
    double total = 0;
    for (double s : sizes)
        total += s;
    std::printf("output rate %.2f Mbit/s; CPU %.2f ms per frame (%.2f cores)\n",
                total * 1024 * 8 / (wall / 1000) / 1e6, cpu / frames, cpu / wall);

    // The pictures as the receiver decodes them, against what was captured.
    H264Decoder decoder;
    std::vector<std::vector<std::uint8_t>> sources;
    for (const auto &p : pool)
        sources.push_back(luma(*p));
    std::vector<double> keyPsnr, nearKeyPsnr, otherPsnr;
    std::vector<int> kind(units.size(), 0); // 0 other, 1 key, 2 just before or after a key frame
    int skipped = 0;
    std::vector<double> byPlace[15];
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (kwh264::containsKeyFrame(units[i])) {
            kind[i] = 1;
            for (std::size_t j : { i - 1, i + 1 })
                if (j < units.size() && !kwh264::containsKeyFrame(units[j]))
                    kind[j] = 2;
        }
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i].isEmpty()) {
            ++skipped;
            continue;
        }
        if (!decoder.decode(units[i]))
            continue;
        const KwPixelBufferRef picture = decoder.currentImage();
        if (!picture)
            continue;
        const double db = psnr(luma(*picture), sources[place(i)]);
        (kind[i] == 1 ? keyPsnr : kind[i] == 2 ? nearKeyPsnr : otherPsnr).push_back(db);
        if (i >= 15) // after the first picture has settled
            byPlace[i % 15].push_back(db);
    }
    std::printf("%d frames skipped by the rate control\n", skipped);
    bench::print("PSNR-Y of key frames", keyPsnr, "dB");
    bench::print("  of frames next to key frames", nearKeyPsnr, "dB");
    bench::print("  of the other frames", otherPsnr, "dB");
    // A picture that goes soft once a cycle shows as one place far below the others.
    std::printf("PSNR-Y median by place in the 15-frame cycle (dB):");
    double lowest = 99, highest = 0;
    for (auto &place : byPlace) {
        std::sort(place.begin(), place.end());
        const double median = place.empty() ? 0 : place[place.size() / 2];
        std::printf(" %.1f", median);
        lowest = std::min(lowest, median);
        highest = std::max(highest, median);
    }
    std::printf("\n  spread %.1f dB\n", highest - lowest);
    return 0;
}
