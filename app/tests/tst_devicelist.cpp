// The receiver list: rows and icons, found and lost receivers, the preferred-receiver
// question, the empty-list sheet; the join-code prompt's retry loop; display names.
#include "Beamwright/KwDeviceController.h"
#include "DeviceList/KwDeviceDisplayName.h"
#include "DeviceList/KwTavloDeviceListViewController.h"
#include "ScreenReceiver/KwZyScreenWindowController.h"
#include "DeviceList/PasscodeAlertController.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include <QLabel>
#include <QTableWidget>
#include <thread>

namespace {
KwDevicePtr device(const QString &id, const QString &name, const QString &address, bool summit = true,
                   int model = kKwReceiverTypeSummitOne, const QString &cls = QStringLiteral("generic"),
                   bool passcode = false)
{
    KwDeviceRecord r;
    r.passcode = passcode;
    r.deviceId = id;
    r.name = name;
    r.ipAddress = address;
    r.lineSummit = summit;
    r.model = model;
    r.srcvers = QStringLiteral("2.1.0");
    r.deviceClass = cls;
    r.controlPort = 9; // nothing listens: connection attempts fail at once
    return KwPrototypeDevice::make(r);
}

// Plays the receiver's side of the join-code check: "1234" is right unless a lockout is set. It is
// called on the prompt's thread and has no lock, so a case sets its fields before that thread
// starts and reads them after joining it.
class CodeValidator : public PasscodeValidator
{
public:
    QStringList tried;
    int lockedFor = 0; // the receiver refuses every code for this long
    bool checkPasscode(const QString &code) override
    {
        // The code is noted before it is judged, so refused codes are in the list too, in the
        // order they were entered.
        tried << code;
        return lockedFor == 0 && code == QLatin1String("1234");
    }
    // The wait does not count down, so the number shown in the lockout message can be compared
    // exactly.
    int lockedSeconds() const override { return lockedFor; }
};
} // namespace

// The cases build on each other through the one list and run in the order they stand here. The
// first needs the list empty, rowsAndIcons fills it with "a", "b", "c" and "d", the rename and the
// loss change it, and the preferred-receiver question counts on what is left. A case that adds
// receivers for itself takes them out again. Moving a case, or running a later one alone, changes
// the row numbers it sees.
class TestDeviceList : public QObject
{
    Q_OBJECT
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;
    // Made in initTestCase, once the alert presenter and the scanners are set, and then shared by
    // the cases.
    std::unique_ptr<KwTavloDeviceListViewController> m_list;

    QWidget *cell(int row) { return m_list->deviceListTableView()->cellWidget(row, 0); }
    QString tagText(int row, int tag)
    {
        auto *l = cell(row) ? cell(row)->findChild<QLabel *>(QStringLiteral("tag%1").arg(tag)) : nullptr;
        return l ? l->text() : QStringLiteral("<none>");
    }
    QString tagImage(int row, int tag)
    {
        auto *l = cell(row) ? cell(row)->findChild<QLabel *>(QStringLiteral("tag%1").arg(tag)) : nullptr;
        return l ? l->property("imageName").toString() : QStringLiteral("<none>");
    }

private slots:
    void initTestCase()
    {
        m_alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        // Set before the list is made, so that its questions land in the scripted presenter, which
        // records them and answers from the script.
        ui::AlertPresenter::setCurrent(m_alerts);
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        dc.registerScanner(KwScannerClass::KwGenericDeviceScanner, KwGenericDeviceScanner::tavloSummitPredicate(),
                           KwTransmitterClass::KwGenericDeviceDataTransmitter, KwDeviceClass::KwGenericDevice);
        dc.registerScanner(KwScannerClass::KwDemoDeviceScanner, KwTransmitterClass::KwDemoDataTransmitter,
                           KwDeviceClass::KwDemoDevice);
        m_list = std::make_unique<KwTavloDeviceListViewController>(nullptr, nullptr);
        // The widget is given a size and shown because later cases measure the laid-out cells and
        // grab what they paint.
        m_list->resize(800, 500);
        m_list->show();
    }

    // Has to run while no receiver has been reported. Time is moved by the clock driver, so the
    // three seconds are not really waited for.
    void emptyListAsksForNetworkSettingsAfterThreeSeconds()
    {
        testsupport::ClockDriver clock;
        m_list->viewWillAppear();
        // Time is moved only once devices() holds a value, so that the count of three seconds
        // starts from a list that has appeared.
        QVERIFY(testsupport::waitFor([&] { return m_list->devices().has_value(); }));
        clock.advance(std::chrono::milliseconds(2900), std::chrono::milliseconds(50));
        QCOMPARE(m_alerts->count(), 0);
        // 2900 ms went by without an alert; another 200 ms in steps of 50 ms makes 3100 ms and
        // crosses the limit of 3000 ms.
        clock.advance(std::chrono::milliseconds(200), std::chrono::milliseconds(50));
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText,
                 QStringLiteral("It seems that there's no device founded. Would you like to change Wifi setting?"));
        QCOMPARE(m_alerts->last().alert.buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("To Wifi Setting")}));
        QVERIFY(m_alerts->last().isSheet);
        // The sheet is ended and the records are cleared, so that later cases find no open
        // question and count alerts from zero.
        for (ui::SheetId s : m_alerts->openSheets())
            m_alerts->endSheet(s);
        m_alerts->clear();
    }

    // Six reports end as four rows: "a" comes twice and keeps one row, and the demo receiver "e"
    // gets none. Rows 0 to 3 are therefore "a", "b", "c" and "d", in the order of their first
    // report.
    void rowsAndIcons()
    {
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        m_list->foundNewDevice(&dc, device(QStringLiteral("a"), QStringLiteral("Room 1"), QStringLiteral("192.168.203.1")));
        // No name and a join code: the row reads "Unknown" and carries no "not protected" mark.
        m_list->foundNewDevice(&dc, device(QStringLiteral("b"), QString(), QStringLiteral("127.0.0.31"), true,
                                           kKwReceiverTypeSummitPro, QStringLiteral("generic"), true));
        // With no address the second line is just "unknown", without the version in brackets that
        // the other rows have.
        m_list->foundNewDevice(&dc, device(QStringLiteral("c"), QStringLiteral("Old"), QString(), false,
                                           kKwReceiverTypeWire));
        m_list->foundNewDevice(&dc, device(QStringLiteral("d"), QStringLiteral("Lab PC"), QStringLiteral("192.168.168.1"),
                                           false, kKwReceiverTypeScreen, QStringLiteral("screen")));
        m_list->foundNewDevice(&dc, device(QStringLiteral("e"), QStringLiteral("Demo"), QStringLiteral("127.0.0.33"), false,
                                           0, QStringLiteral("demo")));
        // The same identifier again, which must update row 0 and not add a fifth row.
        m_list->foundNewDevice(&dc, device(QStringLiteral("a"), QStringLiteral("Room 1"), QStringLiteral("192.168.203.1")));
        QTRY_COMPARE(m_list->deviceListTableView()->rowCount(), 4);
        QCOMPARE(m_list->numberOfRowsInTableView(), 4);
        QCOMPARE(tagText(0, 100), QStringLiteral("Room 1"));
        QCOMPARE(tagText(0, 101), QStringLiteral("192.168.203.1 (2.1.0)"));
        QCOMPARE(tagImage(0, 111), QStringLiteral("wifi_direct_mode"));
        QCOMPARE(tagImage(0, 110), QStringLiteral("device_type_summit_one"));
        QCOMPARE(tagText(1, 100), QStringLiteral("Unknown"));
        QCOMPARE(tagImage(1, 110), QStringLiteral("device_type_summit_pro"));
        QCOMPARE(tagImage(1, 111), QStringLiteral("wifi_client_mode"));
        QCOMPARE(tagText(2, 101), QStringLiteral("unknown"));
        QCOMPARE(tagImage(2, 110), QStringLiteral("wifi_wire_mode"));
        QCOMPARE(tagImage(3, 110), QStringLiteral("device_list_rx"));
        QCOMPARE(tagImage(3, 111), QStringLiteral("wifi_direct_mode"));
        // A receiver that asks for no join code is marked as not protected; one that does is not.
        auto unprotected = [&](int row) {
            auto *l = cell(row)->findChild<QLabel *>(QStringLiteral("notProtected"));
            // isHidden() tells whether the label itself was hidden, whereas isVisible() would also
            // depend on its parents being on screen.
            return l && !l->isHidden();
        };
        QVERIFY(unprotected(0));
        QVERIFY(!unprotected(1));
        QVERIFY(unprotected(3));
        QCOMPARE(cell(0)->findChild<QLabel *>(QStringLiteral("notProtected"))->text(),
                 QStringLiteral("Not protected: no join code"));
        // Every icon is a real image.
        auto *icon = cell(0)->findChild<QLabel *>(QStringLiteral("tag110"));
        // The name in the property would match even if no picture had been loaded, so the pixmap
        // is checked as well.
        QVERIFY(!icon->pixmap().isNull());
    }

    // The identifier stays "a" and only the name differs, so the row is changed in place: still
    // row 0, still four rows. preferredReceiverQuestion later expects this new name.
    void renamedReceiverShowsNewName()
    {
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        m_list->foundNewDevice(&dc, device(QStringLiteral("a"), QStringLiteral("Room 1 East"), QStringLiteral("192.168.203.1")));
        QTRY_COMPARE(tagText(0, 100), QStringLiteral("Room 1 East"));
        QCOMPARE(m_list->numberOfRowsInTableView(), 4);
    }

    // The lost receiver is reported through a newly built object, so it has to be matched by what
    // it says and not by its pointer. With "c" gone, "Lab PC" moves up from row 3 to row 2, and
    // three rows remain.
    void lostReceiverLeavesList()
    {
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        m_list->deviceDisappeared(&dc, device(QStringLiteral("c"), QStringLiteral("Old"), QString(), false));
        QTRY_COMPARE(m_list->deviceListTableView()->rowCount(), 3);
        QCOMPARE(tagText(2, 100), QStringLiteral("Lab PC"));
    }

    // This computer's own receiver (its screen receiver announces the machine's identity) is
    // never offered: picking it would mirror the screen into itself.
    void ownReceiverIsNotOffered()
    {
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        const int rows = m_list->deviceListTableView()->rowCount();
        // Taken from the configuration that the screen receiver itself starts from, so the case
        // follows whatever identifier this machine has.
        const QString own = KwZyScreenWindowController::defaultServiceConfig().identity.deviceId;
        m_list->foundNewDevice(&dc, device(own, QStringLiteral("This PC"), QStringLiteral("127.0.0.41"), false,
                                           kKwReceiverTypeScreen, QStringLiteral("screen")));
        // The second receiver serves as a marker. Rows appear some time after a report, so an
        // unchanged count could just mean "not yet"; once this later report has its row, the
        // earlier one must have been dropped.
        m_list->foundNewDevice(&dc, device(QStringLiteral("f"), QStringLiteral("Other PC"), QStringLiteral("127.0.0.42"),
                                           false, kKwReceiverTypeScreen, QStringLiteral("screen")));
        QTRY_COMPARE(m_list->deviceListTableView()->rowCount(), rows + 1);
        QCOMPARE(tagText(rows, 100), QStringLiteral("Other PC"));
        // This object has the default class and model, not those of a screen receiver, and still
        // counts as the own one.
        QVERIFY(KwTavloDeviceListViewController::isOwnReceiver(
            *device(own, QStringLiteral("This PC"), QStringLiteral("127.0.0.41"))));
        // Taken out again so that the cases below find the rows as they were.
        m_list->deviceDisappeared(&dc, device(QStringLiteral("f"), QStringLiteral("Other PC"), QStringLiteral("127.0.0.42"),
                                              false, kKwReceiverTypeScreen, QStringLiteral("screen")));
        QTRY_COMPARE(m_list->deviceListTableView()->rowCount(), rows);
    }

    // The rows are now "a", "b" and "Lab PC", and the alert records are empty since the first
    // case. The stored preference is removed first, because the question is only expected while
    // there is none.
    void preferredReceiverQuestion()
    {
        core::UserDefaults &defaults = core::UserDefaults::standard();
        defaults.removeObject(kTavloPreferencePreferredDeviceSerialzationData);
        QTableWidget *table = m_list->deviceListTableView();
        // "Cancel": no preference stored, the pick still connects (the address is cleared).
        defaults.setString(kKwPreviousConnectedDeviceIPAddress, QStringLiteral("127.0.0.99"));
        m_alerts->addAnswer(ui::AlertSecondButtonReturn);
        // Emitting the signal stands for the mouse click. The answer has to be queued before it,
        // since the question may be answered as soon as it is asked.
        emit table->cellClicked(1, 0);
        QTRY_COMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->last().alert.messageText, QStringLiteral("Do you want to set this device as preferred device?"));
        // The made-up address stored above is gone once the pick has been acted on, so its removal
        // shows that "Cancel" refuses only the preference and not the connection.
        QTRY_VERIFY(!defaults.contains(kKwPreviousConnectedDeviceIPAddress));
        QVERIFY(!defaults.contains(kTavloPreferencePreferredDeviceSerialzationData));
        // Picking the same row again does nothing.
        QVERIFY(!m_list->tableViewShouldSelectRow(1));
        emit table->cellClicked(1, 0);
        // Nothing signals that no question came, so events are run for a short while before the
        // count is checked again.
        QTest::qWait(50);
        QCOMPARE(m_alerts->count(), 1);
        // "OK" on another receiver stores it.
        m_alerts->addAnswer(ui::AlertFirstButtonReturn);
        emit table->cellClicked(0, 0);
        QTRY_COMPARE(m_alerts->count(), 2);
        QTRY_VERIFY(defaults.contains(kTavloPreferencePreferredDeviceSerialzationData));
        QCOMPARE(defaults.stringForKey(kTavloPreferencePreferredDeviceName), QStringLiteral("Room 1 East"));
        QVERIFY(defaults.boolForKey(kTavloPreferencePreferredDevice));
        // Reads the stored bytes back into a receiver, which shows that the archive can be
        // restored and holds the picked one.
        QCOMPARE(KwPrototypeDevice::unarchive(defaults.dataForKey(kTavloPreferencePreferredDeviceSerialzationData))
                     ->deviceIdentifier(),
                 QStringLiteral("a"));
        // Once stored, a later Summit pick is not asked again.
        emit table->cellClicked(1, 0);
        // The current pick was row 0, so this click on row 1 is a real change. What keeps the
        // count at two is the stored preference, not the rule about picking the same row again.
        QTest::qWait(50);
        QCOMPARE(m_alerts->count(), 2);
    }

    // answers[i] and codes[i] belong to the alert shown i-th, so both lists need the same length.
    // "alerts" counts the code prompts and the wrong-code messages together.
    void joinCodeRetryLoop_data()
    {
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<QStringList>("codes");
        QTest::addColumn<QStringList>("tried");
        QTest::addColumn<int>("alerts");
        const int ok = ui::AlertFirstButtonReturn, cancel = ui::AlertSecondButtonReturn;
        QTest::newRow("right at once") << QList<int>{ok} << QStringList{"1234"} << QStringList{"1234"} << 1;
        // The three alerts are the prompt with "0000", the refusal answered with OK, and the
        // prompt again with "1234". The empty string belongs to the refusal, which asks for no
        // code, so only two codes reach the validator.
        QTest::newRow("wrong, retry, right") << QList<int>{ok, ok, ok} << QStringList{"0000", "", "1234"}
                                             << QStringList{"0000", "1234"} << 3;
        QTest::newRow("cancel at once") << QList<int>{cancel} << QStringList{""} << QStringList{} << 1;
        // The second answer cancels the refusal message, so no new prompt follows and "9" stays
        // the only code tried.
        QTest::newRow("wrong, cancel") << QList<int>{ok, cancel} << QStringList{"9", ""} << QStringList{"9"} << 2;
    }
    void joinCodeRetryLoop()
    {
        QFETCH(QList<int>, answers);
        QFETCH(QStringList, codes);
        QFETCH(QStringList, tried);
        QFETCH(int, alerts);
        m_alerts->clear();
        for (int i = 0; i < answers.size(); ++i)
            m_alerts->addAnswer(answers[i], codes[i]);
        PasscodeAlertController prompt;
        CodeValidator validator;
        // The kit asks on a thread of its own.
        std::thread kit([&] { prompt.validatePasscode(&validator); });
        // Joining blocks this thread, so the prompt must get through without this thread's event
        // loop. After it the validator's list can be read without a lock.
        kit.join();
        QCOMPARE(validator.tried, tried);
        QCOMPARE(m_alerts->count(), alerts);
        QCOMPARE(m_alerts->records().first().alert.messageText, QStringLiteral("Enter Joinmark"));
        QVERIFY(m_alerts->records().first().alert.accessoryTextField.has_value());
        // Only a refused code leads to a second alert; without this check at(1) would be out of
        // range for the rows with one.
        if (alerts > 1)
            QCOMPARE(m_alerts->records().at(1).alert.messageText, QStringLiteral("Wrong Joinmark"));
    }

    // Locked out after too many wrong codes: the right code is answered with the wait the
    // receiver gave, never with "Wrong Joinmark".
    void joinCodeDuringLockout()
    {
        m_alerts->clear();
        const int ok = ui::AlertFirstButtonReturn, cancel = ui::AlertSecondButtonReturn;
        // "1234" would be right without the lockout. The second answer cancels the message, or the
        // loop would go on to a prompt with no scripted answer.
        m_alerts->addAnswer(ok, "1234");
        m_alerts->addAnswer(cancel, "");
        PasscodeAlertController prompt;
        CodeValidator validator;
        // Set before the thread starts, so the prompt's thread is sure to see it.
        validator.lockedFor = 42;
        std::thread kit([&] { prompt.validatePasscode(&validator); });
        kit.join();
        // The code still goes to the receiver once; it is the refusal together with a wait of 42
        // that picks the message.
        QCOMPARE(validator.tried, QStringList{"1234"});
        QCOMPARE(m_alerts->count(), 2);
        QCOMPARE(m_alerts->records().at(1).alert.messageText,
                 QStringLiteral("Too many wrong join codes. Try again in 42 second(s)."));
    }

    void validateEndCallsCompletion()
    {
        PasscodeAlertController prompt;
        prompt.validateEnd(); // without a completion: nothing
        bool called = false;
        // Stores the argument, not just the fact of the call, so the check below also shows that
        // the completion is given true.
        prompt.setCompletion([&](bool ok) { called = ok; });
        prompt.validateEnd();
        QVERIFY(called);
    }

    // The role is put before the name only for a Summit receiver, and only for roles 0 and 1. Role
    // 2 stands for a value that has no name.
    void displayNames_data()
    {
        QTest::addColumn<bool>("summit");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("shown");
        QTest::newRow("host") << true << 0 << QStringLiteral("host-Room 1");
        QTest::newRow("guest") << true << 1 << QStringLiteral("guest-Room 1");
        QTest::newRow("no role") << true << 2 << QStringLiteral("Room 1");
        QTest::newRow("other line") << false << 0 << QStringLiteral("Room 1");
    }
    void displayNames()
    {
        QFETCH(bool, summit);
        QFETCH(int, role);
        QFETCH(QString, shown);
        QCOMPARE(appDisplayName(*device(QStringLiteral("x"), QStringLiteral("Room 1"), QStringLiteral("127.0.0.5"), summit),
                                role),
                 shown);
        // The role's text depends on the role alone: in the "other line" row it is still "host",
        // although the display name there has no prefix.
        QCOMPARE(TransmitterRoleStringValue(role), role == 0 ? QStringLiteral("host") : role == 1 ? QStringLiteral("guest") : QString());
        QCOMPARE(appDisplayName(*KwDemoDeviceScanner::offlineDevice()), QStringLiteral("No device"));
    }

    // A receiver's name or version too long for its row ends in "…" rather than being cut off
    // mid-letter or pushing the network icon out; the labels' texts stay whole.
    void longReceiverTextsAreElided()
    {
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        KwDeviceRecord r;
        r.deviceId = QStringLiteral("long");
        r.name = QStringLiteral("Conference Room Number Seventeen on the Third Floor East Wing Beside the Kitchen "
                                "Area and the Printers (Main Display)");
        r.ipAddress = QStringLiteral("127.0.0.41");
        r.lineSummit = true;
        r.model = kKwReceiverTypeSummitOne;
        r.srcvers = QStringLiteral("2.10.4-beta+build.20261218.abcdef0123456789-release-candidate-with-a-very-long-"
                                   "suffix-that-goes-on-and-on-and-on-and-on-beyond-the-row");
        r.deviceClass = QStringLiteral("generic");
        r.controlPort = 9;
        const KwDevicePtr announced = KwPrototypeDevice::make(r);
        m_list->foundNewDevice(&dc, announced);
        int row = -1;
        // The search runs again on each try, as the row appears only after a delay, and "row"
        // keeps the index found last. It can look for the full name because the label's text is
        // not shortened.
        QTRY_VERIFY((row = [&] {
            for (int i = 0; i < m_list->deviceListTableView()->rowCount(); ++i)
                if (tagText(i, 100) == r.name)
                    return i;
            return -1;
        }()) >= 0);
        QCoreApplication::processEvents();
        QWidget *rowCell = cell(row);
        // A new cell may not have its final size yet. The widths below mean something only once
        // the cell is laid out and fits the visible part of the table.
        QTRY_VERIFY(rowCell->width() > 0 && rowCell->width() <= m_list->deviceListTableView()->viewport()->width());
        auto *mode = rowCell->findChild<QLabel *>(QStringLiteral("tag111"));
        for (const int tag : {100, 101}) {
            auto *label = rowCell->findChild<QLabel *>(QStringLiteral("tag%1").arg(tag));
            const QString whole = label->text();
            QCOMPARE(whole, tag == 100 ? r.name : QStringLiteral("%1 (%2)").arg(r.ipAddress, r.srcvers));
            // Makes sure that the text really is too wide for the label; with a shorter one the
            // checks below would show nothing about eliding.
            QVERIFY(label->fontMetrics().horizontalAdvance(whole) > label->contentsRect().width());
            QVERIFY(label->geometry().right() < mode->geometry().left());
            QVERIFY(mode->geometry().right() < rowCell->width());
            // What shows is what a label of the shortened text shows.
            QLabel expected(rowCell);
            // The comparison label has the same parent and object name, so style rules that go by
            // either apply to both.
            expected.setObjectName(label->objectName());
            expected.setTextFormat(Qt::PlainText);
            expected.setAlignment(label->alignment());
            expected.setText(label->fontMetrics().elidedText(whole, Qt::ElideRight, label->contentsRect().width()));
            QVERIFY(expected.text().endsWith(QChar(0x2026)));
            expected.setGeometry(label->geometry());
            expected.show();
            // The shortening happens only when the label is painted and cannot be read from
            // text(), so the two labels are compared as pictures of equal size.
            QCOMPARE(label->grab().toImage(), expected.grab().toImage());
        }
        m_list->deviceDisappeared(&dc, announced);
        QTRY_VERIFY(tagText(row, 100) != r.name);
    }

    // Anyone on the network can announce a receiver: its name and version are shown as the
    // characters they are, on one line, never read as markup.
    void announcedTextIsNotMarkup()
    {
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        KwDeviceRecord r;
        r.deviceId = QStringLiteral("markup");
        // Read as markup, this would give a bold word, a line break and an area of 300 by 200
        // pixels. The checks on the size hint below look for exactly these effects.
        r.name = QStringLiteral("<b>Room</b><br><img src=\"/tmp/nothing.png\" width=\"300\" height=\"200\">");
        r.ipAddress = QStringLiteral("127.0.0.40");
        r.lineSummit = true;
        r.model = kKwReceiverTypeSummitOne;
        r.srcvers = QStringLiteral("<h1>9</h1><br>&lt;");
        r.deviceClass = QStringLiteral("generic");
        r.controlPort = 9;
        const KwDevicePtr announced = KwPrototypeDevice::make(r);
        m_list->foundNewDevice(&dc, announced);
        int row = -1;
        QTRY_VERIFY((row = [&] {
            for (int i = 0; i < m_list->deviceListTableView()->rowCount(); ++i)
                if (tagText(i, 100) == r.name)
                    return i;
            return -1;
        }()) >= 0);
        for (const int tag : {100, 101}) {
            auto *label = cell(row)->findChild<QLabel *>(QStringLiteral("tag%1").arg(tag));
            QVERIFY(label->text().contains(tag == 100 ? r.name : r.srcvers));
            const QFontMetrics metrics(label->font());
            // As plain characters the tags take up room. Read as markup they would vanish, and the
            // label would ask for less width than the whole string needs.
            QVERIFY2(label->sizeHint().width() >= metrics.horizontalAdvance(label->text()), qPrintable(label->text()));
            // A line break or the tall picture would need the height of two lines or more.
            QVERIFY2(label->sizeHint().height() < 2 * metrics.lineSpacing(), qPrintable(label->text()));
        }
        m_list->deviceDisappeared(&dc, announced);
        QTRY_VERIFY(tagText(row, 100) != r.name);
    }

    // A flood of reports from another thread reaches the rows as one batch per 100 ms, and the
    // list never holds more than 256 rows.
    void floodOfReportsIsBatchedAndCapped()
    {
        KwDeviceController &dc = KwDeviceController::sharedDeviceController();
        QTRY_VERIFY(m_list->numberOfRowsInTableView() > 0);
        const int before = m_list->numberOfRowsInTableView();
        testsupport::ClockDriver clock;
        std::thread flood([&] {
            // 20000 reports over 400 identifiers make 50 for each. The last one for "flood-0" is i
            // = 19600, as 19600 % 400 is 0 and the next multiple is 20000, so the first flood row
            // must end as "Flood 19600".
            for (int i = 0; i < 20000; ++i)
                m_list->foundNewDevice(&dc, device(QStringLiteral("flood-%1").arg(i % 400), QStringLiteral("Flood %1").arg(i),
                                                   QStringLiteral("127.0.0.50")));
        });
        flood.join();
        // Real time passes here and pending events run, but the driven clock stands still, so the
        // batch is not due.
        QTest::qWait(50);
        QCOMPARE(m_list->deviceListTableView()->rowCount(), before); // nothing before the batch is due
        int reloads = 0;
        // Connected before the adding batch, so the single reload expected at the end is the total
        // over the adding and the removing batch.
        auto counter = connect(m_list.get(), &KwTavloDeviceListViewController::tableReloaded, this, [&] { ++reloads; });
        clock.advance(std::chrono::milliseconds(100), std::chrono::milliseconds(50));
        // 400 new receivers do not fit beside the rows already there. Those keep their places, so
        // the first flood row has the index "before".
        QTRY_COMPARE(m_list->deviceListTableView()->rowCount(), KwTavloDeviceListViewController::kMaxRows);
        QCOMPARE(m_list->numberOfRowsInTableView(), KwTavloDeviceListViewController::kMaxRows);
        // Each row shows the newest name its receiver reported.
        QCOMPARE(tagText(before, 100), QStringLiteral("Flood 19600"));

        // Receivers that go within one interval go together.
        for (int i = 0; i < 400; ++i)
            m_list->deviceDisappeared(&dc, device(QStringLiteral("flood-%1").arg(i), QString(), QStringLiteral("127.0.0.50")));
        // Losses are held back in the same way: the list must still be full until the clock moves.
        QTest::qWait(50);
        QCOMPARE(m_list->deviceListTableView()->rowCount(), KwTavloDeviceListViewController::kMaxRows);
        clock.advance(std::chrono::milliseconds(100), std::chrono::milliseconds(50));
        // All 400 are reported lost, also those that never got a row for lack of room. The count
        // falls back to where it began, so none of them moves into a freed place.
        QTRY_COMPARE(m_list->deviceListTableView()->rowCount(), before);
        QCOMPARE(reloads, 1);
        // The counter refers to a local variable while the list lives on, so the connection must
        // not outlast this case.
        disconnect(counter);
    }
};

TAVLO_GUI_TEST_MAIN(TestDeviceList)
#include "tst_devicelist.moc"
