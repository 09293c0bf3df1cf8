// Memory across mirroring sessions. One process casts the X display and its sound through the
// kit to a tavlo-receiver on loopback, as the portal does: wireless display on, capture and
// audio session started, a few seconds of casting, everything stopped and the display off;
// then again, `cycles` times. After each cycle it prints the process's resident memory (all,
// and anonymous), its threads and its open descriptors; at the end the figures after the
// first and the last cycle.
//
//   scripts/with-test-services build/bin/bench-sessions 30 2
//
// The sound runs on a PulseAudio server of its own (the audio switch moves the default output).
#include "Beamwright/KwDeviceController.h"
#include "ImageDataProvider/X11Support.h"
#include "SolvaneOSXUtility/tests/PrivateServers.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/UserDefaults.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <cstdio>
#include <vector>

namespace {

struct NoPrompt : PasscodeProtocol
{
    void validatePasscode(PasscodeValidator *) override {}
};

struct Footprint
{
    double rssMiB = 0, anonMiB = 0;
    int threads = 0, fds = 0;
};

Footprint footprint()
{
    Footprint f;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            const QList<QByteArray> parts = line.simplified().split(' ');
            if (parts.size() < 2)
                continue;
            if (parts[0] == "VmRSS:")
                f.rssMiB = parts[1].toDouble() / 1024;
            else if (parts[0] == "RssAnon:")
                f.anonMiB = parts[1].toDouble() / 1024;
            else if (parts[0] == "Threads:")
                f.threads = parts[1].toInt();
        }
    }
    f.fds = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
    return f;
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
    const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
    if (!x11::serverAvailable()) {
        std::fprintf(stderr, "no X server: run under scripts/with-test-services\n");
        return 1;
    }
    privateservers::PrivatePulseServer pulse;
    if (!pulse.start()) {
        std::fprintf(stderr, "no PulseAudio server could be started\n");
        return 1;
    }
    auto &controller = KwDeviceController::sharedDeviceController();
    KwGenericDeviceDataTransmitter::appEnableAACELD();
    core::UserDefaults::standard().setString(QStringLiteral("kAudioSwitch"), QStringLiteral("kAudioSwitchOn"));
    ReceiverFixture rx;
    qputenv("PULSE_SINK", "tavlo_test_out");
    const int index = rx.start(QJsonObject { { "name", "Bench Room" } });
    qunsetenv("PULSE_SINK");
    if (index < 0) {
        std::fprintf(stderr, "receiver: %s\n", qPrintable(rx.lastError()));
        return 1;
    }
    kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(rx));
    const KwDevicePtr device = kitfixture::discover(QStringLiteral("Bench Room"));
    if (!device || !kitfixture::connectTo(device)) {
        std::fprintf(stderr, "could not connect to the receiver\n");
        return 1;
    }
    auto &session = KwAVSessionUtility::sharedInstance();
    const AbstractCaptureDevice display(kCaptureDeviceMainDisplay, x11::mainDisplayID(), kCaptureDeviceMainDisplay);
    std::vector<Footprint> after;
    std::printf("cycle  rss MiB  anon MiB  threads  fds  frames\n");
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        if (!kitfixture::startWifiDisplay(std::make_shared<NoPrompt>())) {
            std::fprintf(stderr, "cycle %d: the display did not start\n", cycle);
            return 1;
        }
        session.startCapture(display, 3);
        session.startAudioSession();
        spin(seconds * 1000);
        session.stopCapture();
        session.stopAudioSession();
        controller.stopWifiDisplay();
        spin(1500); // what the session freed is given back a second after it stopped
        const Footprint f = footprint();
        after.push_back(f);
        std::printf("%5d  %7.1f  %8.1f  %7d  %3d  %6lld\n", cycle, f.rssMiB, f.anonMiB, f.threads, f.fds,
                    rx.media(index).value("framesDecoded").toInteger());
        std::fflush(stdout);
    }
    const Footprint &first = after.front(), &last = after.back();
    double peak = 0;
    for (const Footprint &f : after)
        peak = std::max(peak, f.rssMiB);
    std::printf("\nafter the first cycle: %.1f MiB (anonymous %.1f); after the last: %.1f MiB (anonymous %.1f); "
                "growth %.1f MiB; highest %.1f MiB; threads %d -> %d, fds %d -> %d\n",
                first.rssMiB, first.anonMiB, last.rssMiB, last.anonMiB, last.rssMiB - first.rssMiB, peak,
                first.threads, last.threads, first.fds, last.fds);
    controller.resetForTesting();
    spin(300);
    return 0;
}
