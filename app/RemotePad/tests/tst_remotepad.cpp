// The remote pad against a real receiver on loopback: the keys that the pad, its buttons and
// the keyboard send (the receiver records each key.send and key.vendor in order), typing mode
// started by the receiver's message, the listener and observer registrations, and the
// "stopDisplay" notification that ends mirroring.
#include "Beamwright/KwDeviceController.h"
#include "RemotePad/KwEatEventView.h"
#include "RemotePad/KwTavloSettingViewController.h"
#include "RemotePad/RemotePadPictures.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/AppInfo.h"
#include "core/NotificationCenter.h"
#include "ImageDataProvider/X11Support.h"
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include <QJsonObject>
#include <QLabel>
#include <algorithm>

namespace {

// The main window as the pad sees it.
class RecordingWindow : public QObject, public KwTavloWindowedCustomViewControllerDelegate
{
public:
    QWidget *currentWindow() const override { return nullptr; }
    KwTavloWindowedSubViewController *currentViewController() const override { return nullptr; }
    void windowWillShowInidcatorText(const QString &, bool, QObject *) override {}
    void windowWillDismissIndicator(QObject *) override {}
    void showViewController(const QString &identifier, QObject *sender) override
    {
        // The request is recorded before the hook runs, and the hook lets a test act at the very
        // moment the pad asks for another view.
        shown.append(identifier);
        lastSender = sender;
        if (onShow)
            onShow();
    }
    QStringList shown;
    QObject *lastSender = nullptr;
    std::function<void()> onShow;
};

// Counts the receiver's messages that reach the pad.
class CountingPad : public KwTavloSettingViewController
{
public:
    using KwTavloSettingViewController::KwTavloSettingViewController;
    // Counts first and then passes the message on, so typing mode works as in the plain pad.
    void didReceiveMessage(const QString &message, const KwRemoteHost *host) override
    {
        ++messages;
        KwTavloSettingViewController::didReceiveMessage(message, host);
    }
    // Atomic because the count is raised on the kit's thread and read on the test's thread.
    std::atomic<int> messages{0};
};

// Runs several rounds of the event loop, since a handler run in one round may queue work for the
// next.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

// Delivers the press directly and returns once it is handled, so a test can look at the pad before
// any queued work runs. No key release follows, as the pad makes its own.
void press(QWidget *view, int key, const QString &text, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QKeyEvent event(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(view, &event);
}

// Differs from the pad's codes (10 to 15 and 100) and from the 7 that a test sends itself, so a
// marker is not taken for a key under test.
constexpr int kMarkerKey = 65535;

// Takes a passcode request and does nothing with it, so the mirroring test depends on a connection
// that needs no answer.
struct NoPrompt : PasscodeProtocol
{
    void validatePasscode(PasscodeValidator *) override {}
};

} // namespace

// The tests share one receiver and one connection, and Qt Test runs them in the order they are
// declared. withoutReceiver must come before connect, and the tests after connect rely on its
// link. A test that sends keys has to collect them with newKeys, or they turn up in the next
// test's list.
class TestRemotePad : public QObject
{
    Q_OBJECT
    std::unique_ptr<ReceiverFixture> m_rx;
    // Negative until a room has been started.
    int m_room = -1;
    qint64 m_seen = 0; // records up to this sequence number are taken

    // The keys the receiver recorded since the last call, as "key N" / "vendor N", in order.
    // A marker key sent through the kit after everything else tells when all have arrived.
    QStringList newKeys()
    {
        // Failures come back as a list with a telling text, so the caller's comparison fails and
        // prints the reason.
        KwDataTransmitterPtr t = KwDeviceController::sharedDeviceController().transmitter();
        if (!t)
            return {QStringLiteral("no transmitter")};
        t->keySender()->sendKey(kMarkerKey);
        // Markers of earlier calls stay in the records with the same code. Asking for a sequence
        // number above m_seen makes sure that this call's marker is the one found.
        const QJsonObject marker = m_rx->waitForRecord(m_room, QStringLiteral("key.send"), [&](const QJsonObject &r) {
            return r.value("params").toObject().value("code").toInt() == kMarkerKey
                   && r.value("seq").toInteger() > m_seen;
        });
        if (marker.isEmpty())
            return {QStringLiteral("marker lost")};
        // Sorted by sequence number, because the tests compare the order of the keys as well as
        // their values.
        QList<QJsonObject> all = m_rx->records(m_room);
        std::sort(all.begin(), all.end(), [](const QJsonObject &a, const QJsonObject &b) {
            return a.value("seq").toInteger() < b.value("seq").toInteger();
        });
        QStringList keys;
        const qint64 end = marker.value("seq").toInteger();
        for (const QJsonObject &r : std::as_const(all)) {
            const qint64 seq = r.value("seq").toInteger();
            // Both ends are left out. With m_seen at 10 and the marker at 14, records 11 to 13 are
            // taken, and the next call starts after 14.
            if (seq <= m_seen || seq >= end)
                continue;
            const QJsonObject p = r.value("params").toObject();
            if (r.value("kind") == QLatin1String("key.send"))
                keys << QStringLiteral("key %1").arg(p.value("code").toInt());
            else if (r.value("kind") == QLatin1String("key.vendor"))
                keys << QStringLiteral("vendor %1").arg(p.value("unit").toInt());
        }
        m_seen = end;
        return keys;
    }

    // The text reaches the pad some time later and on another thread, so callers wait for its
    // effect.
    void message(const QString &text) { m_rx->command(m_room, {{"cmd", "message"}, {"text", text}}); }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<remotepad::KeyEvent>();
        m_rx = std::make_unique<ReceiverFixture>();
        m_room = m_rx->start({{"name", "Room 1"}, {"audio", false}});
        QVERIFY2(m_room >= 0, qPrintable(m_rx->lastError()));
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(*m_rx), true);
    }

    // Before any receiver: the pad still shows, posts "stopDisplay" and drops every key.
    void withoutReceiver()
    {
        // Makes a change in the test order show up here instead of as a puzzling failure further
        // down.
        QVERIFY(!KwDeviceController::sharedDeviceController().isDeviceConnected());
        RecordingWindow window;
        KwTavloSettingViewController pad(&window, &window);
        QCOMPARE(pad.objectName(), QStringLiteral("KwTavloSettingViewController"));
        const void *stopObject = nullptr;
        int stops = 0;
        // The name is spelled out rather than taken from kStopDisplayNotification, so a changed
        // value of the constant is noticed.
        const core::ObserverToken token = core::NotificationCenter::defaultCenter().addObserver(
            QStringLiteral("stopDisplay"), [&](const core::Notification &n) {
                ++stops;
                stopObject = n.object;
            });
        pad.resize(700, 480);
        pad.show();
        pad.viewWillAppear();
        // The lambda refers to local variables, so it must be gone before they are; removing it
        // here also limits the count to the showing of the pad.
        core::NotificationCenter::defaultCenter().removeObserver(token);
        QCOMPARE(stops, 1);
        QCOMPARE(stopObject, static_cast<const void *>(&pad));

        QCOMPARE(pad.escButton()->text(), QStringLiteral("ESC"));
        QCOMPARE(pad.versionString()->text(),
                 QStringLiteral("%1 (%2)").arg(core::AppInfo::shortVersion(), core::AppInfo::bundleVersion()));
        for (KwTouchView *view : {pad.upTouchView(), pad.downTouchView(), pad.leftTouchView(),
                                           pad.rightTouchView(), pad.okTouchView()}) {
            // The cast matters: the pad has several base classes, and the listener pointer refers
            // to the delegate part.
            QCOMPARE(view->eventListener(), static_cast<KwTouchViewDelegate *>(&pad));
            QCOMPARE(view->backgroundColor().alpha(), 0);
            QCOMPARE(view->hoverBackgroundColor().alpha(), 0);
        }
        QCOMPARE(pad.shownPadPicture(), QStringLiteral("control_normal"));
        QVERIFY(!pad.remotePadImageView()->pixmap().isNull());
        // Focus arrives once the window system has activated the window, so the check is repeated
        // for a while.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(pad.eatEventView()));
        if (const QString dir = qEnvironmentVariable("TAVLO_SCREENSHOT_DIR"); !dir.isEmpty())
            pad.grab().save(dir + QStringLiteral("/remotepad.png"));

        // Keys go nowhere and break nothing.
        press(pad.eatEventView(), Qt::Key_Up, {});
        // The release is still queued at this point. The next line runs the event loop, and the
        // normal picture returns.
        QCOMPARE(pad.shownPadPicture(), QStringLiteral("control_up"));
        QTRY_COMPARE(pad.shownPadPicture(), QStringLiteral("control_normal"));
        pad.escButton()->click();
        pad.backButton()->click();
        // ESC asks for no other view, so the portal from the back button is the sole entry. The
        // missing receiver does not hold it up.
        QCOMPARE(window.shown, QStringList{kWindowedSubViewPortalGrid});
        QCOMPARE(window.lastSender, &pad);
        pad.viewWillDisappear();
    }

    void connect()
    {
        const KwDevicePtr device = kitfixture::discover(QStringLiteral("Room 1"), 8000);
        QVERIFY(device);
        QVERIFY(kitfixture::connectTo(device));
        // Connecting sends no keys of its own. The call also moves m_seen past whatever was
        // recorded so far.
        QCOMPARE(newKeys(), QStringList());
    }

    // Opening the pad while the screen is mirrored to the receiver stops the mirroring.
    void openingThePadStopsMirroring()
    {
        if (!x11::serverAvailable())
            QSKIP("needs an X server (run inside scripts/with-test-services)");
        QVERIFY(kitfixture::startWifiDisplay(std::make_shared<NoPrompt>()));
        KwAVSessionUtility &session = KwAVSessionUtility::sharedInstance();
        // Counts what the receiver decoded, so the test sees frames that really crossed the link
        // and not just the sender's state.
        const auto frames = [&] { return m_rx->media(m_room).value("framesDecoded").toInteger(); };
        session.startCapture(AbstractCaptureDevice(kCaptureDeviceMainDisplay, x11::mainDisplayID(),
                                                   kCaptureDeviceMainDisplay),
                             3);
        QVERIFY(session.isRunning());
        const qint64 start = frames();
        // Five new frames prove that mirroring was running; otherwise a still counter later on
        // would prove nothing.
        QVERIFY(testsupport::waitFor([&] { return frames() >= start + 5; }, 10000));

        RecordingWindow window;
        KwTavloSettingViewController pad(&window, &window);
        // The pad is not made visible: viewWillAppear alone posts the notification that ends
        // mirroring.
        pad.viewWillAppear();
        QVERIFY(!session.isRunning());
        // Frames already on their way may still be decoded in this pause. After it the counter has
        // to stand still for 700 ms.
        QTest::qWait(300);
        const qint64 stopped = frames();
        QTest::qWait(700);
        QCOMPARE(frames(), stopped);
        // The pad still works on the same link.
        press(pad.eatEventView(), Qt::Key_Down, {});
        // Ending the mirroring must leave the key connection open.
        QCOMPARE(newKeys(), QStringList{"key 11"});
        pad.viewWillDisappear();
    }

    // Every key of the keyboard mapping, typed into the pad's root view.
    void keyboard_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QString>("picture"); // shown right after the press
        // The picture stays normal for typed characters, since they bypass touchViewDidTouchDown.
        QTest::newRow("letter a") << int(Qt::Key_A) << "a" << 0 << QStringList{"vendor 97"} << "control_normal";
        // The shift state is not sent separately; it shows in the text alone, as 65 instead of 97.
        QTest::newRow("capital A") << int(Qt::Key_A) << "A" << int(Qt::ShiftModifier) << QStringList{"vendor 65"}
                                   << "control_normal";
        QTest::newRow("e acute") << int(Qt::Key_Eacute) << QString(QChar(0xe9)) << 0 << QStringList{"vendor 233"}
                                 << "control_normal";
        // The key code matches no case, so the text decides: 0xDF is 223.
        QTest::newRow("key without a Qt code") << int(Qt::Key_unknown) << QString(QChar(0xdf)) << 0
                                               << QStringList{"vendor 223"} << "control_normal";
        // The emoji takes two UTF-16 units, 0xD83D and 0xDE00, and the pad sends the first, which
        // is 55357. The key code is an arbitrary one without a case in the pad.
        QTest::newRow("emoji") << int(Qt::Key_A) + 1000 << QString::fromUtf8("\xF0\x9F\x98\x80") << 0
                               << QStringList{"vendor 55357"} << "control_normal";
        // The pad does get this event, but with an empty text there is nothing to send.
        QTest::newRow("dead key") << int(Qt::Key_Dead_Acute) << QString() << 0 << QStringList{} << "control_normal";
        // Stopped one step earlier than the dead key: the view posts no notification for it.
        QTest::newRow("shift alone") << int(Qt::Key_Shift) << QString() << int(Qt::ShiftModifier) << QStringList{}
                                     << "control_normal";
        // The text is "\b", or 8, but Backspace has its own case and sends -1.
        QTest::newRow("delete") << int(Qt::Key_Backspace) << "\b" << 0 << QStringList{"vendor -1"}
                                << "control_normal";
        // Unlike Backspace this key has no case, so its text 0x7F goes out as 127.
        QTest::newRow("forward delete") << int(Qt::Key_Delete) << QString(QChar(0x7f)) << 0
                                        << QStringList{"vendor 127"} << "control_normal";
        // Qt first offers Tab as a focus change. The view's focusNextPrevChild returns false, and
        // so the key goes on to keyPressEvent.
        QTest::newRow("tab") << int(Qt::Key_Tab) << "\t" << 0 << QStringList{"vendor 9"} << "control_normal";
        // A fresh pad is not in typing mode, so Return acts as OK.
        QTest::newRow("return") << int(Qt::Key_Return) << "\r" << 0 << QStringList{"key 14"} << "control_ok";
        QTest::newRow("keypad enter") << int(Qt::Key_Enter) << "\r" << int(Qt::KeypadModifier)
                                      << QStringList{"key 14"} << "control_ok";
        // Goes through the ESC button's handler, which leaves the picture alone.
        QTest::newRow("escape") << int(Qt::Key_Escape) << QString(QChar(0x1b)) << 0 << QStringList{"key 15"}
                                << "control_normal";
        QTest::newRow("up") << int(Qt::Key_Up) << QString() << 0 << QStringList{"key 10"} << "control_up";
        QTest::newRow("down") << int(Qt::Key_Down) << QString() << 0 << QStringList{"key 11"} << "control_down";
        QTest::newRow("left") << int(Qt::Key_Left) << QString() << 0 << QStringList{"key 12"} << "control_left";
        QTest::newRow("right") << int(Qt::Key_Right) << QString() << 0 << QStringList{"key 13"} << "control_right";
    }
    void keyboard()
    {
        QFETCH(int, key);
        QFETCH(QString, text);
        QFETCH(int, modifiers);
        QFETCH(QStringList, sent);
        QFETCH(QString, picture);
        RecordingWindow window;
        KwTavloSettingViewController pad(&window, &window);
        pad.viewWillAppear();
        press(pad.eatEventView(), key, text, Qt::KeyboardModifiers(modifiers));
        // Must directly follow the press: once the event loop runs, the queued release puts the
        // normal picture back.
        QCOMPARE(pad.shownPadPicture(), picture);
        QTRY_COMPARE(pad.shownPadPicture(), QStringLiteral("control_normal"));
        // An empty expected list is a real check too, because the marker has made the round trip
        // by the time the list is compared.
        QCOMPARE(newKeys(), sent);
        pad.viewWillDisappear();
    }

    // The receiver's "LAUNCH_KEYBOARD" (any case) starts typing mode; what ends it.
    void typingMode()
    {
        RecordingWindow window;
        KwTavloSettingViewController pad(&window, &window);
        pad.viewWillAppear();
        // The flag changes on the kit's thread; its change reaches this thread queued.
        QList<bool> changes;
        // Lives on the test's thread, so the queued connection appends to the list there. Declared
        // after the list, it is destroyed first and takes the connection with it.
        QObject context;
        QObject::connect(&pad, &KwTavloSettingViewController::typingChanged, &context,
                         [&](bool typing) { changes.append(typing); }, Qt::QueuedConnection);
        QVERIFY(!pad.typing());

        message(QStringLiteral("SETTING_CHANGE_TO"));
        message(QStringLiteral("LAUNCH_KEYBOARD"));
        QTRY_VERIFY(pad.typing());
        // The signal is queued and may arrive later than the flag it reports, hence a second wait.
        QTRY_COMPARE(changes, QList<bool>{true});
        // The first Return ends typing mode and sends nothing; the next one presses OK.
        press(pad.eatEventView(), Qt::Key_Return, QStringLiteral("\r"));
        // Return clears the flag within the call, without waiting for the queued release.
        QVERIFY(!pad.typing());
        // The release also calls finishTyping, but the flag is already false then, so no second
        // false is emitted.
        QTRY_COMPARE(changes, (QList<bool>{true, false}));
        QCOMPARE(pad.shownPadPicture(), QStringLiteral("control_normal"));
        press(pad.eatEventView(), Qt::Key_Return, QStringLiteral("\r"));
        // Lets the queued release run now. Left pending, it could end the typing mode that the
        // next message starts.
        settle();
        // Two Returns were pressed and one code arrived, so the first one sent nothing.
        QCOMPARE(newKeys(), QStringList{"key 14"});

        message(QStringLiteral("launch_keyboard"));
        QTRY_VERIFY(pad.typing());
        // Releasing OK keeps it; releasing another part ends it.
        pad.touchViewDidTouchUp(pad.okTouchView());
        QVERIFY(pad.typing());
        pad.touchViewDidTouchUp(pad.upTouchView());
        QVERIFY(!pad.typing());

        message(QStringLiteral("Launch_Keyboard"));
        QTRY_VERIFY(pad.typing());
        pad.escButton()->click();
        QVERIFY(!pad.typing());
        QCOMPARE(newKeys(), QStringList{"key 15"});

        // Any keyboard event ends it, once the queued release has run.
        message(QStringLiteral("LAUNCH_KEYBOARD"));
        QTRY_VERIFY(pad.typing());
        press(pad.eatEventView(), Qt::Key_B, QStringLiteral("b"));
        // The letter itself does not touch the flag; the release that runs from the event loop
        // does.
        QVERIFY(pad.typing());
        QTRY_VERIFY(!pad.typing());
        QCOMPARE(newKeys(), QStringList{"vendor 98"});

        message(QStringLiteral("LAUNCH_KEYBOARD_NOW"));
        message(QStringLiteral("SETTING_CHANGE_TO"));
        // Nothing is expected to happen, so there is no condition to wait for. The pause gives a
        // wrongly accepted message time to take effect.
        QTest::qWait(200);
        QVERIFY(!pad.typing());
        pad.viewWillDisappear();
    }

    // Typing mode shows its hint under the pad without moving the pad.
    void typingHintLeavesThePadInPlace()
    {
        RecordingWindow window;
        KwTavloSettingViewController pad(&window, &window);
        pad.resize(860, 520);
        pad.show();
        // The position is measured below, so the window has to have its final layout first.
        QVERIFY(QTest::qWaitForWindowExposed(&pad));
        pad.viewWillAppear();
        // The pad has no accessor for this label, so it is found by its object name.
        auto *hint = pad.findChild<QLabel *>(QStringLiteral("typingIndicator"));
        QVERIFY(hint);
        QVERIFY(!hint->isVisible());
        // The picture sits inside a nested view; mapping to the pad catches a shift of any layer
        // between them.
        const QPoint before = pad.remotePadImageView()->mapTo(&pad, QPoint(0, 0));
        message(QStringLiteral("LAUNCH_KEYBOARD"));
        QTRY_VERIFY(hint->isVisible());
        // Showing the label may post a layout request, which has to be handled before the position
        // is compared.
        QCoreApplication::processEvents();
        QCOMPARE(pad.remotePadImageView()->mapTo(&pad, QPoint(0, 0)), before);
        pad.escButton()->click();
        QTRY_VERIFY(!hint->isVisible());
        QCoreApplication::processEvents();
        QCOMPARE(pad.remotePadImageView()->mapTo(&pad, QPoint(0, 0)), before);
        settle();
        // Also takes the ESC code out of the way of the next test.
        QCOMPARE(newKeys(), QStringList{"key 15"});
        pad.viewWillDisappear();
    }

    // The pad's touch areas under the mouse: the pressed picture and the code on the press,
    // the normal picture on the release, also when the release happens outside the area.
    void touchAreas_data()
    {
        QTest::addColumn<QString>("area");
        QTest::addColumn<QString>("picture");
        QTest::addColumn<int>("code");
        // The names are the object names set in buildView. The codes are plain numbers, so a
        // changed enum value fails the test.
        QTest::newRow("up") << "upTouchView" << "control_up" << 10;
        QTest::newRow("down") << "downTouchView" << "control_down" << 11;
        QTest::newRow("left") << "leftTouchView" << "control_left" << 12;
        QTest::newRow("right") << "rightTouchView" << "control_right" << 13;
        QTest::newRow("ok") << "okTouchView" << "control_ok" << 14;
    }
    void touchAreas()
    {
        QFETCH(QString, area);
        QFETCH(QString, picture);
        QFETCH(int, code);
        RecordingWindow window;
        KwTavloSettingViewController pad(&window, &window);
        pad.resize(700, 480);
        pad.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pad));
        pad.viewWillAppear();
        auto *view = pad.findChild<KwTouchView *>(area);
        QVERIFY(view);
        // A part name unknown to padPartRect would give an empty area that a user could not hit.
        QVERIFY(!view->geometry().isEmpty());
        QTest::mousePress(view, Qt::LeftButton);
        QCOMPARE(pad.shownPadPicture(), picture);
        QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(-40, -40));
        QCOMPARE(pad.shownPadPicture(), QStringLiteral("control_normal"));
        // One code for the whole click shows that the release sends nothing.
        QCOMPARE(newKeys(), QStringList{QStringLiteral("key %1").arg(code)});
        pad.viewWillDisappear();
    }

    // The back button sends 100 before the portal is asked for.
    void backButtonSendsBackFirst()
    {
        RecordingWindow window;
        KwTavloSettingViewController pad(&window, &window);
        pad.viewWillAppear();
        // Sends a key of its own as soon as the portal is requested. If the pad asked before
        // sending, the receiver would record 7 ahead of 100.
        window.onShow = [] {
            KwDeviceController::sharedDeviceController().transmitter()->keySender()->sendKey(7);
        };
        pad.backButton()->click();
        QCOMPARE(window.shown, QStringList{kWindowedSubViewPortalGrid});
        QCOMPARE(window.lastSender, &pad);
        QCOMPARE(newKeys(), (QStringList{"key 100", "key 7"}));
        pad.viewWillDisappear();
    }

    // Registered once while shown, not at all once gone.
    void registrations()
    {
        RecordingWindow window;
        // Held by a pointer so the test can destroy the pad while it is shown.
        auto pad = std::make_unique<CountingPad>(&window, &window);
        pad->viewWillAppear();
        pad->viewWillDisappear();
        // Showing after hiding must register again, and showing twice in a row must not add a
        // second registration.
        pad->viewWillAppear();
        pad->viewWillAppear();
        message(QStringLiteral("LAUNCH_KEYBOARD"));
        QTRY_COMPARE(pad->messages.load(), 1);
        // A key press of any eat-event view reaches the pad once.
        KwEatEventView other;
        // The view is no part of the pad. Its key arrives all the same, because the pad observes
        // the notification without naming a sender; "x" is 120.
        press(&other, Qt::Key_X, QStringLiteral("x"));
        QCOMPARE(newKeys(), QStringList{"vendor 120"});
        // A second delivery of the same message would come late, so the count is checked again
        // after a pause.
        QTest::qWait(200);
        QCOMPARE(pad->messages.load(), 1);

        pad->viewWillDisappear();
        message(QStringLiteral("LAUNCH_KEYBOARD"));
        press(&other, Qt::Key_Y, QStringLiteral("y"));
        // The marker goes straight through the kit and not through the pad, so the list can be
        // read while the pad is hidden.
        QCOMPARE(newKeys(), QStringList());
        QCOMPARE(pad->messages.load(), 1);

        // A pad that goes away while shown is forgotten by the kit and the notification centre.
        pad->viewWillAppear();
        // No viewWillDisappear comes first, so the destructor has to undo the registrations
        // itself.
        pad.reset();
        message(QStringLiteral("LAUNCH_KEYBOARD"));
        press(&other, Qt::Key_Z, QStringLiteral("z"));
        QCOMPARE(newKeys(), QStringList());
    }

    void eatEventViewSwallowsTheMouse()
    {
        QWidget parent;
        bool parentPressed = false;
        // A filter on the parent sees the mouse events that a child passes up. It returns false,
        // so it watches without changing the delivery.
        class Recorder : public QObject
        {
        public:
            bool *flag;
            explicit Recorder(bool *f) : flag(f) {}
            bool eventFilter(QObject *, QEvent *e) override
            {
                if (e->type() == QEvent::MouseButtonPress)
                    *flag = true;
                return false;
            }
        } recorder(&parentPressed);
        parent.installEventFilter(&recorder);
        auto *view = new KwEatEventView(&parent);
        view->resize(100, 100);
        parent.resize(100, 100);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        // A plain widget ignores a press, and Qt then offers it to the parent. The view accepts
        // it, so the parent's filter stays silent.
        QTest::mouseClick(view, Qt::LeftButton);
        QVERIFY(!parentPressed);

        QVariantMap info;
        // Bound to this view as the sender, so the test also checks which object the notification
        // is posted with.
        const core::ObserverToken token = core::NotificationCenter::defaultCenter().addObserver(
            kKwEatEventViewReceivingEventNotification, view, nullptr,
            [&](const core::Notification &n) { info = n.userInfo; });
        press(view, Qt::Key_Q, QStringLiteral("q"));
        core::NotificationCenter::defaultCenter().removeObserver(token);
        QCOMPARE(info.value(kKwEatEventView).value<QObject *>(), view);
        const auto event = info.value(kKwEatEventViewEventKey).value<remotepad::KeyEvent>();
        QCOMPARE(event.key, int(Qt::Key_Q));
        QCOMPARE(event.text, QStringLiteral("q"));
    }

    void padPictures()
    {
        // Asks for the drawn picture directly, so an application image of that name cannot change
        // the result. At the default ratio of 1 a point is one pixel.
        const QImage normal = remotepad::drawnPadPicture(QStringLiteral("control_normal"));
        QCOMPARE(normal.size(), QSize(remotepad::kPadSide, remotepad::kPadSide));
        // A point of each part clear of its arrow and of the "OK" text.
        const struct { const char *name; QPoint point; } parts[] = {
            {"control_up", {95, 38}}, {"control_down", {95, 202}}, {"control_left", {38, 95}},
            {"control_right", {202, 95}}, {"control_ok", {95, 120}}};
        for (const auto &part : parts) {
            const QImage pressed = remotepad::drawnPadPicture(QLatin1String(part.name));
            // Ties the touch areas to the drawing: the area for "up" covers x 85 to 154 and y 4 to
            // 71, and so contains (95, 38).
            QVERIFY2(remotepad::padPartRect(QLatin1String(part.name).mid(8)).contains(part.point), part.name);
            // The part is lit under its touch area, and only there.
            QVERIFY2(pressed.pixelColor(part.point) != normal.pixelColor(part.point), part.name);
            for (const auto &other : parts) {
                // The pressed part itself is skipped by its address; the points of the other four
                // must look as in the normal picture.
                if (&other != &part)
                    QVERIFY2(pressed.pixelColor(other.point) == normal.pixelColor(other.point), part.name);
            }
        }
    }

    void cleanupTestCase() { m_rx.reset(); }
};

TAVLO_GUI_TEST_MAIN(TestRemotePad)
#include "tst_remotepad.moc"
