// Grabs a 1920x1080 area of the X screen as fast as possible and reports the time per grab:
// with the whole area repainted before each grab, with a band of 100 rows repainted, with
// nothing changed, and the check of an unchanged screen; then the source's delivered rate at
// 30 frames per second. The previous frame is held during each grab, as the screen source
// holds its latest frame. Usage: bench-capture [seconds per phase, default 3]
#include "ImageDataProvider/KwDesktopImageProvider.h"
#include "ImageDataProvider/X11ScreenGrabber.h"
#include "ImageDataProvider/X11Support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <vector>
// Xlib last: its macros clash with Qt's names.
#include <X11/Xlib.h>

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

    // A second connection paints (untimed) before each grab; the pointer is drawn in.
    Display *paint = XOpenDisplay(nullptr);
    if (!paint) {
        std::fprintf(stderr, "bench-capture: no painting connection\n");
        return 1;
    }
    const Window root = DefaultRootWindow(paint);
    GC gc = XCreateGC(paint, root, 0, nullptr);
    const auto runPhase = [&](const char *what, int paintedRows) {
        Stats stats;
        KwPixelBufferRef previous = grabber->grab();
        QElapsedTimer phase;
        phase.start();
        unsigned long n = 0;
        while (phase.elapsed() < qint64(seconds * 1000)) {
            if (paintedRows > 0) {
                XSetForeground(paint, gc, (++n & 1) ? 0x204060 : 0x604020);
                XFillRectangle(paint, root, gc, 0, paintedRows >= 1080 ? 0 : int(n % 8) * 100, 1920,
                               unsigned(paintedRows));
                XSync(paint, False);
            }
            QElapsedTimer t;
            t.start();
            KwPixelBufferRef frame = grabber->grab();
            stats.add(double(t.nsecsElapsed()) / 1e6);
            if (!frame) {
                std::fprintf(stderr, "bench-capture: grab failed\n");
                std::exit(1);
            }
            previous = frame;
        }
        std::printf("%s: %zu grabs, min %.2f ms, p50 %.2f ms, p95 %.2f ms, p99 %.2f ms\n", what,
                    stats.ms.size(), stats.percentile(0), stats.percentile(0.5),
                    stats.percentile(0.95), stats.percentile(0.99));
    };
    runPhase("whole area repainted", 1080);
    runPhase("100 rows repainted", 100);
    runPhase("nothing changed", 0);
    XFreeGC(paint, gc);
    XCloseDisplay(paint);

    // Grabs of an unchanged screen: only the change check.
    Stats idle;
    grabber->grab();
    QElapsedTimer phase;
    phase.start();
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
