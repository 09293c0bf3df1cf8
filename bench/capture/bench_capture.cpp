// Grabs a 1920x1080 area of the X screen as fast as possible and reports the rate, the time per
// grab (full grabs, and grabs that find the screen unchanged) and the source's delivered rate
// at 30 frames per second. Usage: bench-capture [seconds per phase, default 3]
#include "ImageDataProvider/KwDesktopImageProvider.h"
#include "ImageDataProvider/X11ScreenGrabber.h"
#include "ImageDataProvider/X11Support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Stats
{
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    double percentile(double p)
    {
        if (ms.empty())
            return 0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))];
    }
    double mean() const
    {
        double sum = 0;
        for (double v : ms)
            sum += v;
        return ms.empty() ? 0 : sum / double(ms.size());
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::max(0.5, atof(argv[1])) : 3.0;
    if (!x11::serverAvailable()) {
        std::fprintf(stderr, "bench-capture: no X server (set DISPLAY)\n");
        return 1;
    }
    auto grabber = X11ScreenGrabber::create(QRect(0, 0, 1920, 1080));
    if (!grabber) {
        std::fprintf(stderr, "bench-capture: the screen cannot be captured\n");
        return 1;
    }
    std::printf("area %dx%d, shared memory %s, damage %s\n", grabber->area().width(),
                grabber->area().height(), grabber->usesSharedMemory() ? "yes" : "no",
                grabber->tracksDamage() ? "yes" : "no");

    // Full grabs, with the pointer drawn in.
    Stats full;
    QElapsedTimer phase;
    phase.start();
    while (phase.elapsed() < qint64(seconds * 1000)) {
        QElapsedTimer t;
        t.start();
        KwPixelBufferRef frame = grabber->grab();
        full.add(double(t.nsecsElapsed()) / 1e6);
        if (!frame) {
            std::fprintf(stderr, "bench-capture: grab failed\n");
            return 1;
        }
    }
    std::printf("full grab: %.1f frames/s, mean %.2f ms, p50 %.2f ms, p99 %.2f ms\n",
                double(full.ms.size()) / seconds, full.mean(), full.percentile(0.5),
                full.percentile(0.99));

    // Grabs of an unchanged screen: only the change check.
    Stats idle;
    grabber->grab();
    phase.restart();
    while (phase.elapsed() < qint64(seconds * 1000)) {
        QElapsedTimer t;
        t.start();
        grabber->grabIfChanged();
        idle.add(double(t.nsecsElapsed()) / 1e6);
    }
    std::printf("unchanged check: mean %.3f ms, p99 %.3f ms\n", idle.mean(), idle.percentile(0.99));
    grabber.reset();

    // The display-stream source at 30 frames per second.
    KwDesktopImageProvider source;
    source.setActiveVideoDevice(AbstractCaptureDevice(kCaptureDeviceMainDisplay, x11::mainDisplayID(),
                                                      kCaptureDeviceMainDisplay));
    QThread::msleep(qint64(seconds * 1000));
    std::printf("source at 30 frames/s on %lldx%lld: %llu new frames in %.1f s (an unchanged "
                "screen gives one)\n",
                static_cast<long long>(source.width()), static_cast<long long>(source.height()),
                static_cast<unsigned long long>(source.deliveredFrames()), seconds);
    return 0;
}
