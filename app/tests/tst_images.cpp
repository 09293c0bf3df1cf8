// Image helpers, the start image's storage and query, and the fatal-signal clean-up.
#include "Images/TavloSummitImage.h"
#include "Shell/FatalSignalCleanup.h"
#include "StartImage/StartImageDataCoordinator.h"
#include "TestSupport.h"
#include "core/AppInfo.h"
#include "core/DiskCache.h"
#include "core/Log.h"
#include "core/UserDefaults.h"
#include <QJsonDocument>
#include <QUrlQuery>
#include <csignal>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {
// The host name also gives the identifier, the name and the analytic name, so "room" is expected
// as "analytic-room" in the query. An empty host name stands for a receiver that has none, and an
// empty dongle address leaves that field out.
KwDevicePtr device(const QString &host, const QString &dongleAddress = {}, const QString &cls = QStringLiteral("generic"))
{
    KwDeviceRecord r;
    r.deviceId = QStringLiteral("id-") + host;
    r.name = host;
    r.hostName = host;
    r.deviceClass = cls;
    r.family = QStringLiteral("summit");
    r.analyticHostname = QStringLiteral("analytic-") + host;
    r.analyticDongleAddress = dongleAddress;
    return KwPrototypeDevice::make(r);
}

// A transmitter with firmware operations whose description reply is given by the test; it
// answers from a thread of its own, as the kit does.
class DescriptionTransmitter : public KwDataTransmitter_OTA
{
public:
    // Left unset, it stands for a receiver that gives no reply. It has to be set before the first
    // question, since each answer takes a copy.
    std::optional<KwJSONRPCResponse> reply;
    int asked = 0;
    std::optional<QString> getOTAUpdateVersion(const QUrl &) override { return std::nullopt; }
    void setDeviceOTAReady(std::function<void(bool)>, std::function<void(qint64, qint64)>) override {}
    void getDeviceOTADescription(std::function<void(std::optional<KwJSONRPCResponse>)> completion) override
    {
        ++asked;
        // The thread is detached and may still run when the test's transmitter is gone, so it
        // holds copies of the reply and the completion and does not touch the object.
        std::thread([completion, r = reply] { completion(r); }).detach();
    }
};

// Global because a clean-up step is a plain function and cannot capture anything.
int g_pipe[2];
// Runs inside the signal handling, where only a few calls are allowed; write() is one of them. One
// byte for each run lets the reader count the runs.
void writeMark()
{
    const char c = 'x';
    (void)!write(g_pipe[1], &c, 1);
}
} // namespace

class TestImages : public QObject
{
    Q_OBJECT
private slots:
    void jpegDataIsAFullQualityJpeg()
    {
        QImage image(64, 32, QImage::Format_ARGB32);
        image.fill(QColor(10, 200, 30, 255));
        const QByteArray jpeg = tavloimage::jpegData(image);
        QVERIFY(jpeg.startsWith("\xFF\xD8"));
        const QImage back = QImage::fromData(jpeg, "JPEG");
        QCOMPARE(back.size(), image.size());
        // JPEG loses a little even at full quality, so the green value of 200 may be off by up to
        // 3.
        QVERIFY(qAbs(QColor(back.pixel(5, 5)).green() - 200) <= 3);
        QVERIFY(tavloimage::jpegData(QImage()).isEmpty());
    }

    // The source is 100 by 50. A target at least as large on both sides returns the image
    // unchanged. One smaller side is enough to resize: 60 by 80 is narrower, and the result takes
    // that size exactly, without keeping the proportions.
    void resizeNeverEnlarges_data()
    {
        QTest::addColumn<QSize>("target");
        QTest::addColumn<bool>("same");
        QTest::newRow("larger") << QSize(200, 100) << true;
        QTest::newRow("equal") << QSize(100, 50) << true;
        QTest::newRow("narrower only") << QSize(60, 80) << false;
        QTest::newRow("smaller") << QSize(10, 5) << false;
    }
    void resizeNeverEnlarges()
    {
        QFETCH(QSize, target);
        QFETCH(bool, same);
        QImage image(100, 50, QImage::Format_ARGB32);
        image.fill(Qt::red);
        const std::optional<QImage> out = tavloimage::resize(image, target);
        QVERIFY(out);
        if (same) {
            // Equal cache keys mean that the very same image data came back, not a copy that
            // merely looks alike.
            QCOMPARE(out->cacheKey(), image.cacheKey());
        } else {
            QCOMPARE(out->size(), target);
            QCOMPARE(QColor(out->pixel(target.width() / 2, target.height() / 2)), QColor(Qt::red));
        }
    }

    void resizeOfInvalidImageLogs()
    {
        // Has to exist before the call, as it collects what is logged while it lives.
        core::ConsoleCapture capture;
        QVERIFY(!tavloimage::resize(QImage(), QSize(10, 10)));
        QVERIFY(capture.contains(QStringLiteral("Invalid Image")));
    }

    // The key is the host name behind a fixed prefix. A receiver without a host name and no
    // receiver at all share the key that ends in "Default".
    void storageKeys()
    {
        QCOMPARE(StartImageDataCoordinator::storageUniqueID(device(QStringLiteral("room-1")).get()),
                 QStringLiteral("StartImageDataCoordinator.data.room-1"));
        QCOMPARE(StartImageDataCoordinator::storageUniqueID(device(QString()).get()),
                 QStringLiteral("StartImageDataCoordinator.data.Default"));
        QCOMPARE(StartImageDataCoordinator::storageUniqueID(nullptr), QStringLiteral("StartImageDataCoordinator.data.Default"));
    }

    void currentPrefersStoredImageElseBuiltIn()
    {
        StartImageDataCoordinator &c = StartImageDataCoordinator::sharedInstance();
        const QImage builtIn = StartImageDataCoordinator::builtInStartImage();
        QCOMPARE(builtIn.size(), QSize(1280, 720));
        // Must be announced before the call that logs it. The case also fails if the message does
        // not come, so this checks which branch was taken.
        QTest::ignoreMessage(QtDebugMsg, "return built-in start image for (nil)");
        QCOMPARE(c.current(nullptr).size(), builtIn.size());
        QCOMPARE(c.current().size(), builtIn.size()); // no receiver connected
        // A host name that looks like a path stays a cache key: the file lands in the cache folder.
        const KwDevicePtr odd = device(QStringLiteral("../../escape"));
        // 40 by 30 cannot be mistaken for the built-in 1280 by 720, so the size alone tells which
        // image came back.
        QImage stored(40, 30, QImage::Format_RGB32);
        stored.fill(Qt::blue);
        core::DiskCache &cache = core::DiskCache::named(core::AppInfo::bundleIdentifier());
        QVERIFY(cache.setImage(StartImageDataCoordinator::storageUniqueID(odd.get()), stored));
        QTest::ignoreMessage(QtDebugMsg, "return downloaded start image for (../../escape)");
        QCOMPARE(c.current(odd).size(), QSize(40, 30));
        // The entry must be here under a name that shows nothing of the host name, which means
        // that the key is not used as a path.
        QDir folder(cache.folderPath());
        for (const QString &name : folder.entryList(QDir::Files))
            QVERIFY(!name.contains(QLatin1String("escape")));
        // Receivers without a host name share the "Default" entry.
        QVERIFY(cache.setImage(StartImageDataCoordinator::storageUniqueID(nullptr), stored));
        QCOMPARE(c.current(device(QString())).size(), QSize(40, 30));
        // The "Default" entry stored above is not a fallback: a receiver with a host name but no
        // entry of its own gets the built-in image.
        QCOMPARE(c.current(device(QStringLiteral("other-room"))).size(), builtIn.size());
    }

    void advertisingQuery()
    {
        // Without a version in the bundle the query must say "v1.0.0". The override is ended
        // further down, before the real version is compared.
        core::AppInfo::setAbsent(QStringLiteral("CFBundleShortVersionString"));
        QUrlQuery q = StartImageDataCoordinator::advertisingQuery(*device(QStringLiteral("room")),
                                                                  {{"vendor", "tavlo"}, {"build", 42}, {"os", "linux"}});
        QCOMPARE(q.queryItemValue(QStringLiteral("al")), QStringLiteral("al"));
        // This check has to come before "mac_address" is stored below; after that the query
        // carries the stored value.
        QCOMPARE(q.queryItemValue(QStringLiteral("aa")), QStringLiteral("unknown_identifer"));
        QCOMPARE(q.queryItemValue(QStringLiteral("av")), QStringLiteral("v1.0.0"));
        QCOMPARE(q.queryItemValue(QStringLiteral("app")), core::AppInfo::bundleIdentifier());
        QCOMPARE(q.queryItemValue(QStringLiteral("ac")), QStringLiteral("analytic-room"));
        QCOMPARE(q.queryItemValue(QStringLiteral("family")), QStringLiteral("summit"));
        QVERIFY(!q.hasQueryItem(QStringLiteral("da")));
        QCOMPARE(q.queryItemValue(QStringLiteral("vendor")), QStringLiteral("tavlo"));
        QCOMPARE(q.queryItemValue(QStringLiteral("build")), QStringLiteral("42"));
        // Extra parameters are added after the fixed ones and replace nothing, so a name used by
        // both appears twice, the fixed value first.
        QCOMPARE(q.allQueryItemValues(QStringLiteral("os")), (QStringList{"mac", "linux"}));
        core::AppInfo::setOverride(QStringLiteral("CFBundleShortVersionString"), QVariant());
        core::UserDefaults::standard().setString(QStringLiteral("mac_address"), QStringLiteral("aa:bb"));
        q = StartImageDataCoordinator::advertisingQuery(*device(QStringLiteral("room"), QStringLiteral("10 9")), {});
        // Fully decoded, so that the colon here and the space in the next value are compared as
        // plain characters, not in an encoded form.
        QCOMPARE(q.queryItemValue(QStringLiteral("aa"), QUrl::FullyDecoded), QStringLiteral("aa:bb"));
        QCOMPARE(q.queryItemValue(QStringLiteral("da"), QUrl::FullyDecoded), QStringLiteral("10 9"));
        QCOMPARE(q.queryItemValue(QStringLiteral("av")), QStringLiteral("v") + core::AppInfo::shortVersion());
        // A receiver that is not a generic one has no family.
        q = StartImageDataCoordinator::advertisingQuery(*device(QStringLiteral("pc"), {}, QStringLiteral("screen")), {});
        QVERIFY(!q.hasQueryItem(QStringLiteral("family")));
    }

    // The receiver's firmware configuration and its vendor: fulfilled from the object under
    // "content", else rejected with the reply's message or "ota_config not available".
    void firmwareConfigurationAndVendor_data()
    {
        QTest::addColumn<QByteArray>("result");   // the reply's result as JSON; empty: no reply
        QTest::addColumn<QString>("message");     // the reply's message
        QTest::addColumn<QString>("vendor");      // empty: rejected
        QTest::addColumn<QString>("error");
        QTest::newRow("vendor") << QByteArray(R"({"content":{"vendor":"korvane","hw":3}})") << QString()
                                << QStringLiteral("korvane") << QString();
        // A missing vendor is no failure: the answer is fulfilled with "none". The same goes for a
        // vendor that is not a string, in the next row.
        QTest::newRow("no vendor") << QByteArray(R"({"content":{"hw":3}})") << QString() << QStringLiteral("none")
                                   << QString();
        QTest::newRow("number vendor") << QByteArray(R"({"content":{"vendor":7}})") << QString()
                                       << QStringLiteral("none") << QString();
        QTest::newRow("message, no content") << QByteArray(R"({"other":1})") << QStringLiteral("not supported")
                                             << QString() << QStringLiteral("not supported");
        QTest::newRow("content not an object") << QByteArray(R"({"content":"x"})") << QString() << QString()
                                               << QStringLiteral("ota_config not available");
        QTest::newRow("no reply") << QByteArray() << QString() << QString()
                                  << QStringLiteral("ota_config not available");
    }
    void firmwareConfigurationAndVendor()
    {
        QFETCH(QByteArray, result);
        QFETCH(QString, message);
        QFETCH(QString, vendor);
        QFETCH(QString, error);
        DescriptionTransmitter transmitter;
        if (!result.isEmpty()) {
            KwJSONRPCResponse r;
            r.result = QJsonDocument::fromJson(result).object();
            r.JSONRPCMessage = message;
            transmitter.reply = r;
        }
        // Both questions are out before either is waited for. The replies come from other threads,
        // so the wait below keeps the event loop running.
        QFuture<OTAConfigResult> config = getOTAConfig(&transmitter);
        QFuture<OTAVendorResult> named = getOTAVendor(&transmitter);
        QTRY_VERIFY(config.isFinished() && named.isFinished());
        QCOMPARE(transmitter.asked, 2); // every call asks the receiver again
        const OTAVendorResult v = named.result();
        const OTAConfigResult c = config.result();
        QCOMPARE(v.isFulfilled(), !vendor.isEmpty());
        QCOMPARE(c.isFulfilled(), !vendor.isEmpty());
        if (!vendor.isEmpty()) {
            QCOMPARE(*v.value, vendor);
            // The default of 3 is for the row "number vendor", whose content has no "hw". In the
            // other two fulfilled rows the value comes from the reply.
            QCOMPARE(c.value->value(QStringLiteral("hw"), 3).toInt(), 3);
            return;
        }
        // One failed reply must reject both answers in the same way: same domain, same code and
        // same text.
        for (const core::Error &e : {v.error, c.error}) {
            QCOMPARE(e.domain, QStringLiteral("StartImageDataCoordinator"));
            QCOMPARE(e.code, 404);
            QCOMPARE(e.description, error);
        }
    }

    // The start image shares its cache with the signed-in user's data, also when the bundle
    // has no identifier.
    void cacheIsTheSignedInUsersCache()
    {
        core::AppInfo::setAbsent(QStringLiteral("CFBundleIdentifier"));
        QImage stored(30, 20, QImage::Format_RGB32);
        stored.fill(Qt::green);
        const KwDevicePtr room = device(QStringLiteral("no-id-room"));
        QVERIFY(core::DiskCache::named(core::AppInfo::bundleIdentifier())
                    .setImage(StartImageDataCoordinator::storageUniqueID(room.get()), stored));
        // Only the size is kept here, and it is compared after the identifier is back, because a
        // failed QCOMPARE leaves the function at once and would leave the identifier absent for
        // the cases after it.
        const QSize shown = StartImageDataCoordinator::sharedInstance().current(room).size();
        core::AppInfo::setOverride(QStringLiteral("CFBundleIdentifier"), QVariant());
        QCOMPARE(shown, QSize(30, 20));
    }

    void updateWithoutTransmitterAnswersNothingAtOnce()
    {
        bool called = false;
        // The callback is expected before update() returns, as no event loop runs before the
        // check. The flag becomes true only if the image it is given is null.
        StartImageDataCoordinator::sharedInstance().update(device(QStringLiteral("room")), [&](const QImage &image) {
            called = image.isNull();
        });
        QVERIFY(called);
    }

    void fatalSignalCleansUpAndStillCrashes_data()
    {
        QTest::addColumn<int>("sig");
        QTest::newRow("SIGSEGV") << int(SIGSEGV);
        QTest::newRow("SIGABRT") << int(SIGABRT);
        QTest::newRow("SIGBUS") << int(SIGBUS);
    }
    void fatalSignalCleansUpAndStillCrashes()
    {
        QFETCH(int, sig);
        // Made before the fork, so that the child inherits the writing end and the parent can read
        // what the clean-up wrote.
        QVERIFY(pipe(g_pipe) == 0);
        const pid_t child = fork();
        if (child == 0) {
            fatalsignal::addCleanupStep(writeMark);
            fatalsignal::install();
            raise(sig);
            _exit(0); // not reached: the signal ends the process
        }
        // The parent gives up its own writing end. Otherwise, if the child had written nothing,
        // the read below would wait for ever instead of meeting the end of the data.
        close(g_pipe[1]);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        char buf[8] = {};
        // There is room for more than one byte, so a clean-up that ran twice would show as a count
        // of 2.
        const ssize_t n = read(g_pipe[0], buf, sizeof buf);
        close(g_pipe[0]);
        // Had the handler swallowed the signal, the child would have reached _exit(0) and counted
        // as a normal exit.
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), sig);
        QCOMPARE(n, ssize_t(1)); // the clean-up ran once
    }

    void brokenPipesDoNotEndTheProgram()
    {
        // The writes are done in a child, since an unhandled SIGPIPE would end the whole test run.
        // The child reports by exit code: 3 for no pipe, 4 for a write that did not fail with
        // EPIPE, 0 for success.
        const pid_t child = fork();
        if (child == 0) {
            fatalsignal::install();
            int p[2];
            if (pipe(p) != 0)
                _exit(3);
            close(p[0]);
            const char c = 'x';
            // Three writes, so that protection which held only for the first broken pipe would be
            // noticed.
            for (int i = 0; i < 3; ++i) {
                if (write(p[1], &c, 1) != -1 || errno != EPIPE)
                    _exit(4);
            }
            // _exit() leaves out the exit handlers and static destructors, which belong to the
            // parent's test run.
            _exit(0);
        }
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
    }
};

TAVLO_GUI_TEST_MAIN(TestImages)
#include "tst_images.moc"
