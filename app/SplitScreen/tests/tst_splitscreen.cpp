// The split-screen sub-view: the receiver's state turned into a place, the places sent to a
// real receiver on loopback (its record shows every split.set), the controls held while a
// choice is in flight, and one observation at a time across appearances and connections.
#include "Beamwright/KwDeviceController.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "SplitScreen/KwSplitScreenViewController.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include <QJsonObject>
#include <QPushButton>
#include <QToolButton>

namespace {

// The main window as the sub-view sees it: records what it is asked to do.
class RecordingWindow : public QObject, public KwTavloWindowedCustomViewControllerDelegate
{
public:
    QWidget *currentWindow() const override { return nullptr; }
    KwTavloWindowedSubViewController *currentViewController() const override { return nullptr; }
    void windowWillShowInidcatorText(const QString &text, bool autoDismiss, QObject *sender) override
    {
        indicatorTexts.append(text);
        lastAutoDismiss = autoDismiss;
        Q_UNUSED(sender);
    }
    void windowWillDismissIndicator(QObject *) override {}
    void showViewController(const QString &identifier, QObject *sender) override
    {
        shown.append(identifier);
        lastSender = sender;
    }

    QStringList indicatorTexts;
    bool lastAutoDismiss = false;
    QStringList shown;
    QObject *lastSender = nullptr;
};

// Counts the observation callbacks that reach the sub-view.
class CountingSplitScreen : public KwSplitScreenViewController
{
public:
    using KwSplitScreenViewController::KwSplitScreenViewController;
    void observeValueForKeyPath(const QString &keyPath, const KwDataTransmitter *object, uint screenNumber,
                                uint position) override
    {
        ++callbacks;
        lastObject = object;
        KwSplitScreenViewController::observeValueForKeyPath(keyPath, object, screenNumber, position);
    }
    int callbacks = 0;
    const KwDataTransmitter *lastObject = nullptr;
};

class NoCodePrompt : public PasscodeProtocol
{
public:
    void validatePasscode(PasscodeValidator *) override {}
};

bool controlsEnabled(const KwSplitScreenViewController &view)
{
    return view.splitScreenMatrixQuad()->isEnabled() && view.splitScreenMatrixDuo()->isEnabled()
           && view.splitScreenMatrixSolo()->isEnabled() && view.disconnectAllButton()->isEnabled();
}

bool controlsDisabled(const KwSplitScreenViewController &view)
{
    return !view.splitScreenMatrixQuad()->isEnabled() && !view.splitScreenMatrixDuo()->isEnabled()
           && !view.splitScreenMatrixSolo()->isEnabled() && !view.disconnectAllButton()->isEnabled();
}

// Lets queued main-queue blocks run.
void settle()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace

class TestSplitScreen : public QObject
{
    Q_OBJECT
    std::unique_ptr<ReceiverFixture> m_rx;
    int m_room1 = -1, m_room2 = -1;

    bool connectTo(const QString &name, bool displayOn)
    {
        const KwDevicePtr device = kitfixture::discover(name, 8000);
        if (!device || !kitfixture::connectTo(device))
            return false;
        return !displayOn || kitfixture::startWifiDisplay(std::make_shared<NoCodePrompt>());
    }

    QList<QJsonObject> splitSets(int room) const { return m_rx->records(room, QStringLiteral("split.set")); }

    // Everything sent before now has reached the receiver: the control link keeps order, so
    // once a later "disconnect all" is recorded, every earlier request is too.
    bool flushed(KwSplitScreenViewController &view, int room)
    {
        const int before = m_rx->records(room, QStringLiteral("split.disconnectAll")).size();
        view.disconnectAll();
        return testsupport::waitFor(
            [&] { return m_rx->records(room, QStringLiteral("split.disconnectAll")).size() > before; }, 5000);
    }

    void report(int room, int screenNumber, int position)
    {
        m_rx->command(room, {{"cmd", "split"}, {"screenNumber", screenNumber}, {"position", position}});
    }

private slots:
    void initTestCase()
    {
        m_rx = std::make_unique<ReceiverFixture>();
        m_room1 = m_rx->start({{"name", "Room 1"}, {"audio", false}});
        QVERIFY2(m_room1 >= 0, qPrintable(m_rx->lastError()));
        m_room2 = m_rx->start({{"name", "Room 2"}, {"audio", false}});
        QVERIFY2(m_room2 >= 0, qPrintable(m_rx->lastError()));
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(*m_rx), true);
    }

    void enumValueFromScreenNumber_data()
    {
        QTest::addColumn<uint>("screenNumber");
        QTest::addColumn<uint>("position");
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("enables");
        QTest::newRow("full screen") << 1u << 1u << 7 << false;
        QTest::newRow("nothing") << 0u << 0u << 0 << false;
        QTest::newRow("one screen, second place") << 1u << 2u << 0 << false;
        QTest::newRow("halves without a place") << 2u << 0u << 0 << false;
        QTest::newRow("first quarter") << 4u << 1u << 1 << true;
        QTest::newRow("second quarter") << 4u << 2u << 2 << true;
        QTest::newRow("third quarter") << 4u << 3u << 3 << true;
        QTest::newRow("fourth quarter") << 4u << 4u << 4 << true;
        QTest::newRow("fifth quarter") << 4u << 5u << 0 << true;
        QTest::newRow("first half") << 2u << 1u << 5 << true;
        QTest::newRow("second half") << 2u << 2u << 6 << true;
        QTest::newRow("third half") << 2u << 3u << 0 << true;
        QTest::newRow("three screens") << 3u << 1u << 0 << true;
        QTest::newRow("large values") << 65535u << 65535u << 0 << true;
    }
    void enumValueFromScreenNumber()
    {
        QFETCH(uint, screenNumber);
        QFETCH(uint, position);
        QFETCH(int, mode);
        QFETCH(bool, enables);
        RecordingWindow window;
        KwSplitScreenViewController view(&window, &window);
        view.setSplitScreenControlsEnable(false);
        settle();
        QVERIFY(controlsDisabled(view));
        QCOMPARE(view.enumValueFromScreenNumber(screenNumber, position), mode);
        settle();
        QCOMPARE(controlsEnabled(view), enables);
    }

    // Without a receiver: the indicator text, the controls off, and nothing breaks on a choice.
    void withoutReceiver()
    {
        QVERIFY(!KwDeviceController::sharedDeviceController().isDeviceConnected());
        RecordingWindow window;
        KwSplitScreenViewController view(&window, &window);
        QCOMPARE(view.objectName(), QStringLiteral("KwSplitScreenViewController"));
        view.viewWillAppear();
        settle();
        QCOMPARE(window.indicatorTexts, QStringList{QStringLiteral("Split screen is disabled when app isn't projecting")});
        QVERIFY(window.lastAutoDismiss);
        QCOMPARE(view.splitModePosition(), 0);
        QVERIFY(controlsDisabled(view));

        view.setSplitModePosition(5);
        QCOMPARE(view.splitModePosition(), 5);
        QVERIFY(view.splitScreenMatrixDuo()->cellForMode(5)->isChecked());
        view.disconnectAll();
        settle();

        // Back to the portal, with the sub-view as sender.
        view.backButton()->click();
        QCOMPARE(window.shown, QStringList{kWindowedSubViewPortalGrid});
        QCOMPARE(window.lastSender, &view);
    }

    // The user's choice goes out once; the controls wait for the receiver's answer.
    void choiceReachesTheReceiver()
    {
        QVERIFY(connectTo(QStringLiteral("Room 1"), true));
        RecordingWindow window;
        KwSplitScreenViewController view(&window, &window);
        view.viewWillAppear();
        settle();
        QVERIFY(window.indicatorTexts.isEmpty());
        QCOMPARE(view.splitModePosition(), 0);
        QVERIFY(controlsEnabled(view));
        QVERIFY(flushed(view, m_room1));
        const int before = splitSets(m_room1).size();

        // The second half, picked in the duo matrix.
        view.splitScreenMatrixDuo()->cellForMode(6)->click();
        settle();
        QCOMPARE(view.splitModePosition(), 6);
        QVERIFY(view.splitScreenMatrixDuo()->cellForMode(6)->isChecked());
        QVERIFY(!view.splitScreenMatrixDuo()->cellForMode(5)->isChecked());
        if (const QString dir = qEnvironmentVariable("TAVLO_SCREENSHOT_DIR"); !dir.isEmpty()) {
            view.resize(860, 480);
            view.grab().save(dir + QStringLiteral("/splitscreen.png"));
        }
        QVERIFY(controlsDisabled(view));
        QVERIFY(flushed(view, m_room1));
        QList<QJsonObject> sets = splitSets(m_room1);
        QCOMPARE(sets.size(), before + 1);
        QCOMPARE(sets.last().value("params").toObject(), (QJsonObject{{"screenNumber", 2}, {"position", 2}}));

        // The receiver confirms: controls back, nothing sent again.
        report(m_room1, 2, 2);
        QTRY_VERIFY(controlsEnabled(view));
        QCOMPARE(view.splitModePosition(), 6);
        QVERIFY(flushed(view, m_room1));
        QCOMPARE(splitSets(m_room1).size(), before + 1);

        // The same cell again sends nothing and keeps it selected; 999 is only stored.
        view.splitScreenMatrixDuo()->cellForMode(6)->click();
        settle();
        QVERIFY(view.splitScreenMatrixDuo()->cellForMode(6)->isChecked());
        view.setSplitModePosition(KwSplitScreenViewController::kSplitModeStoredOnly);
        QCOMPARE(view.splitModePosition(), 999);
        settle();
        QVERIFY(controlsEnabled(view));
        QCOMPARE(view.splitScreenMatrixQuad()->selectedMode() + view.splitScreenMatrixDuo()->selectedMode()
                     + view.splitScreenMatrixSolo()->selectedMode(),
                 0);
        QVERIFY(flushed(view, m_room1));
        QCOMPARE(splitSets(m_room1).size(), before + 1);
    }

    // Places the receiver reports are shown as the selected cell.
    void receiverReportsArePlaces_data()
    {
        QTest::addColumn<int>("screenNumber");
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("mode");
        QTest::newRow("full screen") << 1 << 1 << 7;
        QTest::newRow("third quarter") << 4 << 3 << 3;
        QTest::newRow("first half") << 2 << 1 << 5;
        QTest::newRow("no place") << 3 << 1 << 0;
    }
    void receiverReportsArePlaces()
    {
        QFETCH(int, screenNumber);
        QFETCH(int, position);
        QFETCH(int, mode);
        QVERIFY(KwDeviceController::sharedDeviceController().isDeviceConnected());
        RecordingWindow window;
        KwSplitScreenViewController view(&window, &window);
        view.viewWillAppear();
        view.setSplitModePosition(KwSplitScreenViewController::kSplitModeStoredOnly);
        report(m_room1, screenNumber, position);
        QTRY_COMPARE(view.splitModePosition(), mode);
        const int selected = view.splitScreenMatrixQuad()->selectedMode() + view.splitScreenMatrixDuo()->selectedMode()
                             + view.splitScreenMatrixSolo()->selectedMode();
        QCOMPARE(selected, mode);
        // The receiver's own answer to that place lets the controls go again.
        report(m_room1, screenNumber, position);
        QTRY_VERIFY(controlsEnabled(view));
    }

    // The receiver's own state is shown, never sent back to it: not when the view appears, not
    // when it reports, and an unknown state such as (2, 3) neither becomes a request for no
    // place nor holds the controls.
    void receiverStateIsNotEchoed_data()
    {
        QTest::addColumn<int>("screenNumber");
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("mode");
        QTest::newRow("unknown") << 2 << 3 << 0;
        QTest::newRow("none") << 3 << 1 << 0;
        QTest::newRow("second quarter") << 4 << 2 << 2;
    }
    void receiverStateIsNotEchoed()
    {
        QFETCH(int, screenNumber);
        QFETCH(int, position);
        QFETCH(int, mode);
        const KwDataTransmitterPtr transmitter = KwDeviceController::sharedDeviceController().transmitter();
        QVERIFY(transmitter && transmitter->isWIFIDisplayOn() && transmitter->splitScreenController());
        RecordingWindow window;
        KwSplitScreenViewController view(&window, &window);
        // The receiver holds a place before the view is shown.
        report(m_room1, 4, 4);
        QTRY_VERIFY(transmitter->splitScreenController()->screenPosition() == 4);
        QVERIFY(flushed(view, m_room1));
        const int before = splitSets(m_room1).size();
        view.viewWillAppear();
        settle();
        QCOMPARE(view.splitModePosition(), 4);
        QVERIFY(controlsEnabled(view));

        report(m_room1, screenNumber, position);
        QTRY_COMPARE(view.splitModePosition(), mode);
        settle();
        QVERIFY(controlsEnabled(view));
        QVERIFY(flushed(view, m_room1));
        QCOMPARE(splitSets(m_room1).size(), before);
    }

    // Shown several times and across two connections: one observation, on the last transmitter.
    void oneObservationAtATime()
    {
        RecordingWindow window;
        CountingSplitScreen view(&window, &window);
        view.viewWillAppear();
        view.viewWillAppear();
        view.viewWillAppear();
        const KwDataTransmitter *first = view.dataTransmitter().get();
        QVERIFY(first);
        report(m_room1, 4, 2);
        QTRY_COMPARE(view.callbacks, 1);
        QTest::qWait(300);
        QCOMPARE(view.callbacks, 1);
        QCOMPARE(view.lastObject, first);
        QCOMPARE(view.splitModePosition(), 2);

        QVERIFY(connectTo(QStringLiteral("Room 2"), true));
        view.viewWillAppear();
        const KwDataTransmitter *second = view.dataTransmitter().get();
        QVERIFY(second && second != first);
        report(m_room1, 1, 1); // the receiver left behind: not heard, if it still speaks at all
        report(m_room2, 2, 1);
        QTRY_COMPARE(view.callbacks, 2);
        QTest::qWait(300);
        QCOMPARE(view.callbacks, 2);
        QCOMPARE(view.lastObject, second);
        QCOMPARE(view.splitModePosition(), 5);
    }

    // A sub-view that goes away takes its observation with it.
    void goneViewHearsNothing()
    {
        RecordingWindow window;
        auto *view = new CountingSplitScreen(&window, &window);
        view->viewWillAppear();
        delete view;
        report(m_room2, 4, 4);
        RecordingWindow other;
        CountingSplitScreen later(&other, &other);
        later.viewWillAppear();
        report(m_room2, 4, 1);
        QTRY_COMPARE(later.splitModePosition(), 1);
    }

    // Connected but not projecting: the place the receiver holds is shown, the indicator text
    // tells why, and the controls stay off even when the state names a split.
    void displayOffWhileConnected_data()
    {
        QTest::addColumn<int>("screenNumber");
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("mode");
        QTest::newRow("no place") << 0 << 0 << 0;
        QTest::newRow("second quarter") << 4 << 2 << 2;
    }
    void displayOffWhileConnected()
    {
        QFETCH(int, screenNumber);
        QFETCH(int, position);
        QFETCH(int, mode);
        const KwDataTransmitterPtr transmitter = KwDeviceController::sharedDeviceController().transmitter();
        QVERIFY(transmitter && transmitter->splitScreenController());
        transmitter->stopWifiDisplay();
        QTRY_VERIFY(!transmitter->isWIFIDisplayOn());
        report(m_room2, screenNumber, position);
        QTRY_VERIFY(transmitter->splitScreenController()->screenNumber() == screenNumber
                    && transmitter->splitScreenController()->screenPosition() == position);

        RecordingWindow window;
        KwSplitScreenViewController view(&window, &window);
        view.viewWillAppear();
        settle();
        QCOMPARE(view.splitModePosition(), mode);
        QCOMPARE(window.indicatorTexts, QStringList{QStringLiteral("Split screen is disabled when app isn't projecting")});
        QVERIFY(window.lastAutoDismiss);
        QVERIFY(controlsDisabled(view));
    }

    void cleanupTestCase()
    {
        m_rx.reset();
    }
};

TAVLO_GUI_TEST_MAIN(TestSplitScreen)
#include "tst_splitscreen.moc"
