// Encoding 1080p desktop-like frames with the kit's compressor at a given rate:
// milliseconds per frame (conversion included), the CPU time each frame takes on all the
// encoder's threads together (which the machine's other load barely changes), output size.
//   bench-encode [fps=30] [frames=300] [bitrate=8388608]
#include "BenchStats.h"
#include "Beamwright/KwH264TestPattern.h"
#include "Beamwright/KwH264Timestamp.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include <cstdlib>
#include <ctime>
#include <thread>


int main(int argc, char **argv)
{
    const int fps = argc > 1 ? std::atoi(argv[1]) : 30;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 300;
    const long long rate = argc > 3 ? std::atoll(argv[3]) : 8388608;
    const int w = 1920, h = 1080;
    Kwh264ImageCompressor c;
    c.setResolution(QSizeF(w, h));
    c.setFps(fps);
    c.setKeyFrameInterval(15);
    c.setMaxBitrate(std::max<long long>(rate, 33554432));
    c.setBitrate(rate);
    c.setup();
    std::vector<double> times, keyTimes, otherTimes, sizes, cpuTimes, keyCpu, otherCpu;
    QByteArray unit;
    c.setCompletionHandler([&](const QByteArray &data, int, int) { unit = data; });
    // Pre-paint a few frames so painting does not count.
    std::vector<KwPixelBufferRef> pool;
    for (int i = 0; i < 60; ++i) {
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
        c.compressRawImage(pool[std::size_t(i) % pool.size()]);
        const double ms = bench::msSince(t0);
        const double cpuFrame = bench::cpuMs() - c0;
        times.push_back(ms);
        cpuTimes.push_back(cpuFrame);
        const bool key = kwh264::containsKeyFrame(unit);
        (key ? keyTimes : otherTimes).push_back(ms);
        (key ? keyCpu : otherCpu).push_back(cpuFrame);
        sizes.push_back(unit.size() / 1024.0);
    }
    const double wall = bench::msSince(start);
    const double cpu = bench::cpuMs() - cpu0;
    std::printf("1920x1080 at %d fps, %d frames, target %lld bit/s, key frame every 15\n", fps,
                frames, rate);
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
    return 0;
}
