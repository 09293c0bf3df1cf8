// Meeting host control against a real tavlo-receiver on loopback: the receiver makes this
// sender host or guest, sends guests' share and fullscreen requests and the conference notices,
// and records the answers that travel back. The sheets go to a scripted alert presenter.
#include "HostControl/KwHostControlController.h"
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwDeviceController.h"
#include "Images/TavloSummitImage.h"
#include "StartImage/StartImageDataCoordinator.h"
#include "TestSupport.h"
#include "ZyScreenService/testing/KitFixture.h"
#include "ZyScreenService/testing/ReceiverFixture.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include <QJsonDocument>
#include <QDialog>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QThread>

namespace {
// Shorthand for the one controller shared by every case. State left in it would carry over, which
// is why cleanup() resets it after each case.
KwHostControlController &hc() { return KwHostControlController::sharedInstance(); }

// Builds the fixture command that makes the receiver send a conference or projector notice to this
// sender. Left out, params is an empty object and the key is still present.
QJsonObject notify(const QString &method, const QJsonObject &params = {})
{
    return QJsonObject{{"cmd", "notify"}, {"method", method}, {"params", params}};
}

// The scripted presenter, also telling how often and where sheets were ended.
struct Presenter : ui::ScriptedAlertPresenter
{
    // Both are atomic because the controller may be told to dismiss a sheet from a thread other
    // than the one that reads these values in the checks.
    std::atomic<int> ends{0};
    std::atomic<bool> endedOffGui{false};
    void endSheet(ui::SheetId sheet) override
    {
        // Counted before the base class closes the sheet, since it would no longer be open
        // afterwards. Ending a sheet that is already closed adds nothing, so ends holds real
        // closings rather than calls.
        if (isSheetOpen(sheet))
            ++ends;
        if (QThread::currentThread() != qApp->thread())
            endedOffGui = true;
        ui::ScriptedAlertPresenter::endSheet(sheet);
    }
    // Looks a sheet up by id, so a case can still ask how an earlier sheet ended after newer ones
    // were begun. An unknown id gives a default record.
    Record record(ui::SheetId sheet) const
    {
        for (const Record &r : records())
            if (r.sheet == sheet)
                return r;
        return {};
    }
};

// A portal-like listener: what reaches it on the main queue and on the kit's threads.
struct Listener : KwHostControlListener
{
    QString name;
    testsupport::CallJournal *onMain;
    testsupport::CallJournal *onKit;
    QWidget *window = nullptr;
    Listener(const QString &n, testsupport::CallJournal *m, testsupport::CallJournal *k) : name(n), onMain(m), onKit(k) {}
    void needsBitmaskValidation(KwHostControlController *) override { onMain->add(name + " bitmask"); }
    void hostControlDidDisconnect(KwHostControlController *) override { onKit->add(name + " disconnect"); }
    // The role is read from the conference at the moment of the call, not from the controller. An
    // entry such as "portal role 0" therefore also shows that the conference already had the new
    // role when the listener was told.
    void hostControlRoleDidChange(KwHostControlController *) override
    {
        auto t = KwDeviceController::sharedDeviceController().transmitter();
        onKit->add(QStringLiteral("%1 role %2").arg(name).arg(t->conferenceController()->currentRole()));
    }
    QWidget *windowForDisplaySheet(KwHostControlController *) override { return window; }
};
} // namespace

// One receiver and one connection serve all cases, while the presenter, window, journals and
// portal listener start fresh for each. The receiver's records thus pile up over the whole run,
// and cases tell their own apart by guest address or by a count taken beforehand.
class TestHostControlE2E : public QObject
{
    Q_OBJECT
    std::unique_ptr<ReceiverFixture> m_rx;
    std::shared_ptr<Presenter> m_alerts;
    KwDataTransmitterPtr m_transmitter;
    std::unique_ptr<QMainWindow> m_window; // the portal's window
    testsupport::CallJournal m_main, m_kit;
    std::unique_ptr<Listener> m_portal;

    // Not reset between cases. The cases that name guests themselves use other ranges, such as
    // 127.0.3.x, so they don't meet the 127.0.1.x addresses made from this number.
    int m_guests = 0;

    // A guest address no earlier case used, so the receiver's records of answers stay apart.
    QString nextGuest() { return QStringLiteral("127.0.1.%1").arg(++m_guests); }

    KwConferenceController *conference() const { return m_transmitter->conferenceController(); }

    // The receiver reports this sender's role (and the conference version).
    void setRole(int role, int version = 1)
    {
        QCOMPARE(m_rx->command(0, {{"cmd", "role"}, {"role", role}, {"version", version}})["ok"].toBool(), true);
        // Waits for the conference's role and version and for the controller's own role, because
        // the report arrives asynchronously. A request sent before the controller knows it is host
        // would be refused at once instead of being queued.
        QVERIFY(testsupport::waitFor([&] {
            return conference()->currentRole() == role && conference()->version() == QString::number(version)
                && hc().role() == role;
        }));
    }

    // Makes the receiver put a guest's request to this sender. timeoutMs is how long the receiver
    // waits for the answer before it records an error itself, so cases that expect no answer pass
    // a short one.
    void ask(const QString &guest, const QString &name, bool fullscreen = false, int timeoutMs = 60000)
    {
        QJsonObject c{{"cmd", "ask"}, {"guest", guest}, {"fullscreen", fullscreen}, {"timeoutMs", timeoutMs}};
        // A null name leaves the key out altogether, which is how guestWithoutName gets a nameless
        // guest. An empty but non-null string would still be sent.
        if (!name.isNull())
            c["name"] = name;
        QCOMPARE(m_rx->command(0, c)["ok"].toBool(), true);
    }

    // The receiver's record of the answer for `guest` (the n-th one), empty on time-out.
    QJsonObject answerFor(const QString &guest, int nth = 0, int timeoutMs = 5000)
    {
        QJsonObject found;
        testsupport::waitFor([&] {
            // Starts again at zero on each poll because the whole record list is read anew.
            int seen = 0;
            for (const QJsonObject &r : m_rx->records(0, "conference.answer")) {
                // The counter moves only for records of this guest, as the address is compared
                // first. With records for A, B, A and nth 1, the first A makes seen 1, B is passed
                // over, and the last A is returned.
                if (r["params"].toObject()["guest"].toString() == guest && seen++ == nth) {
                    found = r["params"].toObject();
                    return true;
                }
            }
            return false;
        }, timeoutMs);
        return found;
    }
    int answerCount(const QString &guest) const
    {
        int n = 0;
        for (const QJsonObject &r : m_rx->records(0, "conference.answer"))
            n += r["params"].toObject()["guest"].toString() == guest;
        return n;
    }

    // Waits until `count` request sheets were begun; the last one.
    Presenter::Record waitForSheet(int count)
    {
        testsupport::waitFor([&] { return m_alerts->count() >= count; });
        return m_alerts->count() >= count ? m_alerts->records().at(count - 1) : Presenter::Record{};
    }

private slots:
    void initTestCase()
    {
        m_rx = std::make_unique<ReceiverFixture>();
        QVERIFY2(m_rx->start({{"name", "Meeting Room"}}) == 0, qPrintable(m_rx->lastError()));
        // Discovery has to be set up after the receiver has started, since it is built from the
        // running fixture, and before discover() looks for the room by name.
        kitfixture::useDiscovery(kitfixture::quickLoopbackDiscovery(*m_rx));
        auto device = kitfixture::discover(QStringLiteral("Meeting Room"));
        QVERIFY(device);
        QVERIFY(kitfixture::connectTo(device));
        m_transmitter = KwDeviceController::sharedDeviceController().transmitter();
        QVERIFY(m_transmitter && conference());
        // The transmitter, and so its conference, is fetched only once the device is connected.
        // From here on the conference's events reach the controller in every case.
        conference()->setHostControlDelegate(&hc());
    }

    void cleanupTestCase()
    {
        // Qt Test runs this even when initTestCase() failed, so the transmitter may still be null.
        // The delegate is taken away while the conference still exists, and the receiver goes
        // last, after the sender's side has let go of it.
        if (m_transmitter && conference())
            conference()->setHostControlDelegate(nullptr);
        m_transmitter.reset();
        KwDeviceController::sharedDeviceController().resetForTesting();
        m_rx.reset();
    }

    // Runs before every case and every data row, so sheet counts start at zero each time.
    void init()
    {
        m_alerts = std::make_shared<Presenter>();
        ui::AlertPresenter::setCurrent(m_alerts);
        // A preference left on by an earlier row would answer requests without a sheet, and the
        // cases that wait for one would time out.
        core::UserDefaults::standard().removeObject(kTavloPreferenceDoNotDisturb);
        core::UserDefaults::standard().removeObject(kTavloPreferenceAllowRequest);
        m_main.clear();
        m_kit.clear();
        m_window = std::make_unique<QMainWindow>();
        m_window->resize(400, 300);
        m_window->show();
        m_portal = std::make_unique<Listener>(QStringLiteral("portal"), &m_main, &m_kit);
        m_portal->window = m_window.get();
        hc().addListener(m_portal.get());
    }

    void cleanup()
    {
        // The controller was given the listener as a plain pointer and got the window through it,
        // so it is reset while both are still alive. Cases may also end with a sheet open or
        // requests queued, which this clears.
        hc().resetForTesting();
        m_portal.reset();
        m_window.reset();
        ui::AlertPresenter::setCurrent(nullptr);
        m_alerts.reset();
    }

    void preferencesAnswerWithoutSheet_data()
    {
        QTest::addColumn<bool>("doNotDisturb");
        QTest::addColumn<bool>("allowRequest");
        QTest::addColumn<bool>("allowed");
        // With both preferences on, do not disturb wins: the request is refused just as with do
        // not disturb alone.
        QTest::newRow("both on: refused") << true << true << false;
        QTest::newRow("do not disturb") << true << false << false;
        QTest::newRow("allow request") << false << true << true;
    }

    void preferencesAnswerWithoutSheet()
    {
        QFETCH(bool, doNotDisturb);
        QFETCH(bool, allowRequest);
        QFETCH(bool, allowed);
        setRole(TransmitterRoleHost, 2);
        // Both are set before the guests ask, because they have to be in place when the request
        // arrives.
        core::UserDefaults::standard().setBool(kTavloPreferenceDoNotDisturb, doNotDisturb);
        core::UserDefaults::standard().setBool(kTavloPreferenceAllowRequest, allowRequest);
        // New addresses for each row: the records of the previous row are still there, and
        // answerFor() would find the old answer first.
        const QString share = nextGuest();
        const QString full = nextGuest();
        ask(share, QStringLiteral("Ann"));
        ask(full, QStringLiteral("Ben"), /*fullscreen=*/true);
        for (const QString &guest : {share, full}) {
            const QJsonObject a = answerFor(guest);
            QVERIFY2(!a.isEmpty(), qPrintable(guest));
            QCOMPARE(a["allowed"].toBool(), allowed);
            // Answers given by preference carry mode 1 in every row, for the fullscreen request
            // and for a refusal too. This differs from the Deny button, which sends mode 2.
            QCOMPARE(a["mode"].toInt(), 1);
            QVERIFY(!a.contains("error"));
        }
        QCOMPARE(m_alerts->count(), 0);
        QVERIFY(hc().pendingRequest().isEmpty());
    }

    void oneSheetAtATimeOldestFirst()
    {
        setRole(TransmitterRoleHost, 1);
        ask(QStringLiteral("127.0.3.1"), QStringLiteral("Ann"));
        ask(QStringLiteral("127.0.3.2"), QStringLiteral("Ben"));
        ask(QStringLiteral("127.0.3.3"), QStringLiteral("Cy"), /*fullscreen=*/true);
        // The request on screen counts as pending until it is answered, so three requests give
        // three entries although one of them already has its sheet.
        QVERIFY(testsupport::waitFor([] { return hc().pendingRequest().size() == 3; }));
        QCOMPARE(hc().requestInfoDict().size(), 3);
        // Leaves time for a second sheet to appear by mistake before checking that only one was
        // begun.
        QTest::qWait(100);
        QCOMPARE(m_alerts->count(), 1);
        QCOMPARE(m_alerts->openSheets().size(), 1);

        // One round of the loop below: whose sheet is expected, how it must look, which button is
        // pressed, and the answer the receiver should then record.
        struct Step { QString guest, message; QStringList buttons; int press; bool allowed; int mode; };
        const QList<Step> steps{
            {"127.0.3.1", "Allow guest's request?\nAnn(127.0.3.1)", {"Deny", "Accept"}, ui::AlertSecondButtonReturn, true, 1},
            {"127.0.3.2", "Allow guest's request?\nBen(127.0.3.2)", {"Deny", "Accept"}, ui::AlertFirstButtonReturn, false, 2},
            // Before version 2 a fullscreen request is asked like a share request.
            {"127.0.3.3", "Allow guest's request?\nCy(127.0.3.3)", {"Deny", "Accept"}, ui::AlertSecondButtonReturn, true, 1},
        };
        for (int i = 0; i < steps.size(); ++i) {
            const Step &s = steps[i];
            // Round i waits for sheet i + 1, which can only come once the button of the round
            // before was pressed. For the third guest that means three sheets begun, two of them
            // answered.
            const Presenter::Record sheet = waitForSheet(i + 1);
            QVERIFY(sheet.isSheet);
            QCOMPARE(sheet.alert.messageText, s.message);
            QCOMPARE(sheet.alert.buttons, s.buttons);
            QCOMPARE(sheet.window.data(), m_window.get());
            QCOMPARE(hc().alert(), sheet.sheet);
            QVERIFY(hc().currentAskRequest());
            QCOMPARE(hc().currentAskRequest()->clientIP(), s.guest);
            // The request being asked stays at the front of the queue while its sheet is open, so
            // the queue's first identifier must be the current request's.
            QCOMPARE(hc().pendingRequest().first(), hc().currentAskRequest()->identifier());
            QCOMPARE(answerCount(s.guest), 0); // not answered before the button
            QVERIFY(m_alerts->answerSheet(sheet.sheet, s.press));
            const QJsonObject a = answerFor(s.guest);
            QCOMPARE(a["allowed"].toBool(), s.allowed);
            QCOMPARE(a["mode"].toInt(), s.mode);
        }
        // The receiver can have the last answer before the controller has put its sheet away, so
        // this state is waited for rather than checked at once.
        QVERIFY(testsupport::waitFor([] { return hc().alert() == 0; }));
        QVERIFY(hc().pendingRequest().isEmpty());
        QVERIFY(hc().requestInfoDict().isEmpty());
        QVERIFY(!hc().currentAskRequest());
        QCOMPARE(m_alerts->count(), 3);
    }

    void realSheetOnThePortalWindow()
    {
        // The application's own alert widgets: a window-modal sheet on the portal's window whose
        // button answers the guest; the next request's sheet follows.
        auto widgets = std::make_shared<ui::WidgetAlertPresenter>();
        // Takes the place of the scripted presenter from init(), so m_alerts sees none of these
        // sheets. The buttons must be found as widgets and clicked.
        ui::AlertPresenter::setCurrent(widgets);
        setRole(TransmitterRoleHost, 2);
        const QString first = nextGuest(), second = nextGuest();
        ask(first, QStringLiteral("Eve"));
        ask(second, QStringLiteral("Fay"), /*fullscreen=*/true);
        // Waits for the controller to hold a sheet and for that sheet to have its dialog, then
        // returns the dialog. It gives null if the widget is not a QDialog.
        auto sheetDialog = [&]() -> QDialog * {
            testsupport::waitFor([&] { return hc().alert() != 0 && widgets->sheetDialog(hc().alert()); });
            return qobject_cast<QDialog *>(widgets->sheetDialog(hc().alert()));
        };
        QDialog *dialog = sheetDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->parentWidget(), m_window.get());
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("messageText"))->text(),
                 "Allow guest's request?\nEve(" + first + ")");
        // Button objects are named after their return code, counted from 1000 in the order of the
        // buttons: 1000 is Deny and 1002 the third one, which only a version 2 share request has.
        auto *fullscreen = dialog->findChild<QPushButton *>(QStringLiteral("alertButton1002"));
        QVERIFY(fullscreen);
        QCOMPARE(fullscreen->text(), QStringLiteral("Fullscreen"));
        fullscreen->click();
        QJsonObject a = answerFor(first);
        QCOMPARE(a["allowed"].toBool(), true);
        QCOMPARE(a["mode"].toInt(), 2);

        // Without this wait, sheetDialog() could still find the first guest's sheet, because the
        // answer may reach the receiver before the controller moves on to the next request.
        QVERIFY(testsupport::waitFor([&] { return hc().currentAskRequest() && hc().currentAskRequest()->clientIP() == second; }));
        dialog = sheetDialog();
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("messageText"))->text(),
                 "Allow guest's fullscreen request?\nFay(" + second + ")");
        QVERIFY(!dialog->findChild<QPushButton *>(QStringLiteral("alertButton1002")));
        dialog->findChild<QPushButton *>(QStringLiteral("alertButton1000"))->click();
        a = answerFor(second);
        QCOMPARE(a["allowed"].toBool(), false);
        QCOMPARE(a["mode"].toInt(), 2);
        QVERIFY(testsupport::waitFor([] { return hc().alert() == 0; }));
    }

    void versionTwoSheets_data()
    {
        QTest::addColumn<bool>("fullscreen");
        QTest::addColumn<int>("press");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<int>("mode");
        // The mode follows the button, not the kind of request: the second button sends 1 and the
        // first and third send 2. Accepting a fullscreen request therefore answers with mode 1.
        // The casts give the rows the int type the column was declared with.
        QTest::newRow("share: Deny") << false << int(ui::AlertFirstButtonReturn) << false << 2;
        QTest::newRow("share: Share") << false << int(ui::AlertSecondButtonReturn) << true << 1;
        QTest::newRow("share: Fullscreen") << false << int(ui::AlertThirdButtonReturn) << true << 2;
        QTest::newRow("fullscreen: Deny") << true << int(ui::AlertFirstButtonReturn) << false << 2;
        QTest::newRow("fullscreen: Accept") << true << int(ui::AlertSecondButtonReturn) << true << 1;
    }

    void versionTwoSheets()
    {
        QFETCH(bool, fullscreen);
        QFETCH(int, press);
        QFETCH(bool, allowed);
        QFETCH(int, mode);
        setRole(TransmitterRoleHost, 2);
        const QString guest = nextGuest();
        ask(guest, QStringLiteral("Dee"), fullscreen);
        // Each row has its own presenter, so its sheet is always the first.
        const Presenter::Record sheet = waitForSheet(1);
        if (fullscreen) {
            QCOMPARE(sheet.alert.messageText, "Allow guest's fullscreen request?\nDee(" + guest + ")");
            QCOMPARE(sheet.alert.buttons, (QStringList{"Deny", "Accept"}));
        } else {
            QCOMPARE(sheet.alert.messageText, "Allow guest's request?\nDee(" + guest + ")");
            QCOMPARE(sheet.alert.buttons, (QStringList{"Deny", "Share", "Fullscreen"}));
        }
        QVERIFY(hc().currentAskRequest() && hc().currentAskRequest()->requestingFullscreen() == fullscreen);
        QVERIFY(m_alerts->answerSheet(sheet.sheet, press));
        const QJsonObject a = answerFor(guest);
        QCOMPARE(a["allowed"].toBool(), allowed);
        QCOMPARE(a["mode"].toInt(), mode);
    }

    void guestWithoutName()
    {
        setRole(TransmitterRoleHost, 1);
        // The null name is left out of the command, and the sheet shows NO NAME in its place. The
        // sheet is not answered here; cleanup() clears it.
        ask(QStringLiteral("127.0.5.1"), QString());
        const Presenter::Record sheet = waitForSheet(1);
        QCOMPARE(sheet.alert.messageText, QStringLiteral("Allow guest's request?\nNO NAME(127.0.5.1)"));
    }

    void cancelTakesTheOldestOfThatGuest()
    {
        setRole(TransmitterRoleHost, 1);
        ask(QStringLiteral("127.0.6.1"), QStringLiteral("On screen"));
        // The short time-out lets the receiver give up on this request within the case, well
        // inside the 5000 ms that answerFor() waits for it below.
        ask(QStringLiteral("127.0.6.2"), QStringLiteral("Old"), false, 1500);
        ask(QStringLiteral("127.0.6.2"), QStringLiteral("New"));
        QVERIFY(testsupport::waitFor([] { return hc().pendingRequest().size() == 3; }));
        const Presenter::Record first = waitForSheet(1);

        // A guest with nothing queued: nothing changes.
        m_rx->command(0, notify("conference.cancel", {{"guest", "127.0.6.9"}}));
        // The older of the two requests of 127.0.6.2 goes; the sheet on screen stays.
        m_rx->command(0, notify("conference.cancel", {{"guest", "127.0.6.2"}}));
        QVERIFY(testsupport::waitFor([] { return hc().pendingRequest().size() == 2; }));
        // Gives a wrong second removal time to show. Of the two cancels only one may take effect,
        // so the queue goes from 3 to 2 and stays there.
        QTest::qWait(100);
        QCOMPARE(hc().pendingRequest().size(), 2);
        QCOMPARE(hc().alert(), first.sheet);
        QVERIFY(m_alerts->isSheetOpen(first.sheet));
        // Entry 0 is the request on screen, so entry 1 is what is left of the cancelled guest's
        // two.
        const KwHostControlRequestPtr remaining = hc().requestInfoDict().value(hc().pendingRequest().at(1));
        QVERIFY(remaining);
        QCOMPARE(remaining->clientName(), QStringLiteral("New"));

        // Its answer block is never called: the receiver only sees its own time-out.
        const QJsonObject timedOut = answerFor(QStringLiteral("127.0.6.2"), 0, 5000);
        QVERIFY(timedOut.contains("error"));
        QCOMPARE(timedOut["allowed"].toBool(), false);

        QVERIFY(m_alerts->answerSheet(first.sheet, ui::AlertSecondButtonReturn));
        const Presenter::Record second = waitForSheet(2);
        QCOMPARE(second.alert.messageText, QStringLiteral("Allow guest's request?\nNew(127.0.6.2)"));
        QVERIFY(m_alerts->answerSheet(second.sheet, ui::AlertSecondButtonReturn));
        // The time-out of the older request is this guest's record 0, so the answer to the newer
        // one is record 1.
        const QJsonObject accepted = answerFor(QStringLiteral("127.0.6.2"), 1);
        QCOMPARE(accepted["allowed"].toBool(), true);
        QVERIFY(!accepted.contains("error"));
    }

    void cancelOfTheRequestOnScreen()
    {
        setRole(TransmitterRoleHost, 1);
        ask(QStringLiteral("127.0.7.1"), QStringLiteral("Ann"), false, 1500);
        ask(QStringLiteral("127.0.7.2"), QStringLiteral("Ben"));
        const Presenter::Record first = waitForSheet(1);
        // The second request must be queued before the cancel, or there would be no next one to
        // show when the sheet closes.
        QVERIFY(testsupport::waitFor([] { return hc().pendingRequest().size() == 2; }));

        m_rx->command(0, notify("conference.cancel", {{"guest", "127.0.7.1"}}));
        // Its sheet closes without an answer and the next request is shown.
        const Presenter::Record next = waitForSheet(2);
        QCOMPARE(next.alert.messageText, QStringLiteral("Allow guest's request?\nBen(127.0.7.2)"));
        QVERIFY(!m_alerts->isSheetOpen(first.sheet));
        QVERIFY(m_alerts->record(first.sheet).endedWithoutAnswer);
        // The controller closed just one sheet. Ben's is still open.
        QCOMPARE(m_alerts->ends.load(), 1);
        QCOMPARE(hc().alert(), next.sheet);
        QCOMPARE(hc().pendingRequest().size(), 1);
        QCOMPARE(hc().currentAskRequest()->clientIP(), QStringLiteral("127.0.7.2"));
        const QJsonObject timedOut = answerFor(QStringLiteral("127.0.7.1"), 0, 5000);
        QVERIFY(timedOut.contains("error"));
        // The one record is the receiver's own time-out. A second would mean that closing the
        // sheet had also sent an answer.
        QCOMPARE(answerCount(QStringLiteral("127.0.7.1")), 1);
    }

    void requestsReachOnlyTheHost()
    {
        setRole(TransmitterRoleGuest, 1);
        ask(QStringLiteral("127.0.8.1"), QStringLiteral("Ann"), false, 5000);
        ask(QStringLiteral("127.0.8.2"), QStringLiteral("Ben"), true, 5000);
        // Refused at once, as Deny would, instead of waiting out the receiver's time-out.
        for (const QString &guest : {QStringLiteral("127.0.8.1"), QStringLiteral("127.0.8.2")}) {
            // Waits 3000 ms while the receiver would give up only after 5000, so a record found
            // here can't be its time-out.
            const QJsonObject answer = answerFor(guest, 0, 3000);
            QVERIFY2(!answer.contains("error"), qPrintable(QJsonDocument(answer).toJson()));
            // The default is true, so an answer without the key fails the check instead of passing
            // as a refusal.
            QCOMPARE(answer.value("allowed").toBool(true), false);
            QCOMPARE(answer.value("mode").toInt(), 2);
        }
        QCOMPARE(m_alerts->count(), 0);
        QVERIFY(hc().pendingRequest().isEmpty());

        // A request queued while host stays when the role goes; a cancel then changes nothing.
        setRole(TransmitterRoleHost, 1);
        ask(QStringLiteral("127.0.8.3"), QStringLiteral("Cy"));
        const Presenter::Record sheet = waitForSheet(1);
        // The role changes under an open sheet. Cancels are heeded only while host, so the one
        // that follows must leave both sheet and queue alone.
        setRole(TransmitterRoleGuest, 1);
        m_rx->command(0, notify("conference.cancel", {{"guest", "127.0.8.3"}}));
        QTest::qWait(200);
        QVERIFY(m_alerts->isSheetOpen(sheet.sheet));
        QCOMPARE(hc().pendingRequest().size(), 1);
    }

    // The link ends with a request on screen and another queued: both go with their sheet,
    // and the role starts from none, so the next link's first report (host again) is heard.
    void linkEndResetsQueueAndRole()
    {
        setRole(TransmitterRoleHost, 1);
        ask(QStringLiteral("127.0.9.1"), QStringLiteral("Ann"));
        ask(QStringLiteral("127.0.9.2"), QStringLiteral("Ben"));
        const Presenter::Record sheet = waitForSheet(1);
        QVERIFY(testsupport::waitFor([] { return hc().pendingRequest().size() == 2; }));
        // setRole() has already caused entries for becoming host. They are dropped so that the
        // checks at the end see only what the next report brings.
        m_main.clear();
        m_kit.clear();

        // Called directly while the real connection stays up, so the receiver can go on to send
        // the role report below. The role is reset by the time the call returns, but the sheet's
        // closing has to be waited for.
        hc().receiverLinkDidEnd();
        QCOMPARE(hc().role(), int(TransmitterRoleNone));
        QVERIFY(testsupport::waitFor([&] { return !m_alerts->isSheetOpen(sheet.sheet); }));
        QVERIFY(hc().pendingRequest().isEmpty());
        QVERIFY(hc().requestInfoDict().isEmpty());
        QCOMPARE(hc().alert(), ui::SheetId(0));
        QTest::qWait(100);
        QCOMPARE(m_alerts->count(), 1); // the queued one is not shown

        // The conference was host all along, and a repeated role is normally told to nobody. This
        // report gets through only because the controller went back to none.
        m_rx->command(0, {{"cmd", "role"}, {"role", 0}});
        QVERIFY(m_main.waitFor("portal bitmask"));
        QVERIFY(testsupport::waitFor([] { return hc().role() == TransmitterRoleHost; }));
        QCOMPARE(m_kit.all(), QStringList{"portal role 0"});
    }

    void roleChangesReachTheListeners()
    {
        Listener web(QStringLiteral("web"), &m_main, &m_kit);
        hc().addListener(&web);
        hc().addListener(&web); // added twice: told twice
        // The controller starts at "none": a first report of none tells nobody.
        QCOMPARE(m_rx->command(0, {{"cmd", "role"}, {"role", 2}})["ok"].toBool(), true);
        // The conference may still hold the role of an earlier case, so the test waits until it
        // has taken over none before sending the reports that count.
        QVERIFY(testsupport::waitFor([&] { return conference()->currentRole() == TransmitterRoleNone; }));
        m_rx->command(0, {{"cmd", "role"}, {"role", 0}});
        m_rx->command(0, {{"cmd", "role"}, {"role", 0}});
        m_rx->command(0, {{"cmd", "role"}, {"role", 1}});
        QVERIFY(testsupport::waitFor([] { return hc().role() == TransmitterRoleGuest; }));
        // Three reports, host, host and guest, make two changes because the repeat is dropped.
        // Each change tells portal once and web twice, which gives 2 x 3 = 6 entries.
        QVERIFY(testsupport::waitFor([&] { return m_main.all().size() == 6; }));
        QTest::qWait(200);
        QCOMPARE(m_kit.all(), (QStringList{"portal role 0", "web role 0", "web role 0", "portal role 1", "web role 1",
                                           "web role 1"}));
        // Role changes arrive off the GUI thread, while the call to check the services again
        // arrives on it. Listener code has to keep to this split when it touches widgets.
        QVERIFY(!m_kit.onGui);
        QCOMPARE(m_main.all(), (QStringList{"portal bitmask", "web bitmask", "web bitmask", "portal bitmask",
                                            "web bitmask", "web bitmask"}));
        QVERIFY(m_main.onGui);

        // One removal takes both entries.
        hc().removeListener(&web);
        m_main.clear();
        m_kit.clear();
        m_rx->command(0, {{"cmd", "role"}, {"role", 0}});
        QVERIFY(m_main.waitFor("portal bitmask"));
        // Time for a leftover web entry to arrive late, since the wait above ends at portal's.
        QTest::qWait(100);
        QCOMPARE(m_kit.all(), QStringList{"portal role 0"});
        QCOMPARE(m_main.all(), QStringList{"portal bitmask"});
        QCOMPARE(hc().role(), int(TransmitterRoleHost));
    }

    void guestWaitsAndCancels()
    {
        setRole(TransmitterRoleGuest, 1);
        m_rx->command(0, notify("conference.waitForResponse"));
        const Presenter::Record wait = waitForSheet(1);
        QCOMPARE(wait.alert.messageText, QStringLiteral("Waiting for host to reply"));
        QCOMPARE(wait.alert.buttons, QStringList{"Cancel"});
        QCOMPARE(wait.window.data(), m_window.get());
        QCOMPARE(hc().waitAlert(), wait.sheet);
        QVERIFY(m_alerts->answerSheet(wait.sheet, ui::AlertFirstButtonReturn));
        // Pressing Cancel must reach the receiver as a withdrawal, not merely close the sheet.
        QVERIFY(!m_rx->waitForRecord(0, "conference.cancelRequest").isEmpty());
        QCOMPARE(hc().waitAlert(), ui::SheetId(0));
    }

    void hostAnswersTheWaitingGuest()
    {
        setRole(TransmitterRoleGuest, 1);
        // Earlier cases have already made the receiver record cancel requests, so the check at the
        // end compares with this count rather than with zero.
        const int cancelsBefore = m_rx->records(0, "conference.cancelRequest").size();

        // Accepted: the waiting sheet closes, and no cancel goes out.
        m_rx->command(0, notify("conference.waitForResponse"));
        const Presenter::Record wait = waitForSheet(1);
        m_rx->command(0, notify("conference.accepted"));
        QVERIFY(testsupport::waitFor([&] { return !m_alerts->isSheetOpen(wait.sheet); }));
        QVERIFY(m_alerts->record(wait.sheet).endedWithoutAnswer);
        QCOMPARE(hc().waitAlert(), ui::SheetId(0));

        // Denied: the waiting sheet closes and the denial is shown on the same window.
        m_rx->command(0, notify("conference.waitForResponse"));
        const Presenter::Record again = waitForSheet(2);
        m_rx->command(0, notify("conference.denied"));
        // Third sheet of the case: the first wait, the second wait, then the denial. The later
        // counts of 4 and 5 go on from here.
        const Presenter::Record denied = waitForSheet(3);
        QVERIFY(m_alerts->record(again.sheet).endedWithoutAnswer);
        QCOMPARE(denied.alert.messageText, QStringLiteral("Host denied your request"));
        QCOMPARE(denied.alert.buttons, QStringList{"OK"});
        QCOMPARE(denied.window.data(), m_window.get());
        // The denial is a plain notice and isn't held as the waiting sheet, so dismissing a wait
        // wouldn't touch it.
        QCOMPARE(hc().waitAlert(), ui::SheetId(0));
        QVERIFY(m_alerts->answerSheet(denied.sheet, ui::AlertFirstButtonReturn));

        // A second wait replaces the waiting sheet on screen.
        m_rx->command(0, notify("conference.waitForResponse"));
        const Presenter::Record w1 = waitForSheet(4);
        m_rx->command(0, notify("conference.waitForResponse"));
        // The old sheet must be closed by the time the new one begins. Replacing it counts as
        // neither an answer nor a Cancel, so nothing is sent to the host.
        const Presenter::Record w2 = waitForSheet(5);
        QVERIFY(!m_alerts->isSheetOpen(w1.sheet));
        QCOMPARE(hc().waitAlert(), w2.sheet);
        QTest::qWait(200);
        QCOMPARE(m_rx->records(0, "conference.cancelRequest").size(), cancelsBefore);
    }

    void waitingSheetWithoutMainWindow()
    {
        setRole(TransmitterRoleGuest, 1);
        // The portal offers no window and its own is hidden, so the alert is begun without one.
        m_window->hide();
        m_portal->window = nullptr;
        m_rx->command(0, notify("conference.waitForResponse"));
        const Presenter::Record wait = waitForSheet(1);
        QVERIFY(!wait.window);
        // Not followed: the host's answer leaves it to the user.
        QCOMPARE(hc().waitAlert(), ui::SheetId(0));
        m_rx->command(0, notify("conference.accepted"));
        // Nothing is expected to happen, so there is no state to wait for. The pause gives the
        // notice time to arrive and wrongly close the alert.
        QTest::qWait(200);
        QVERIFY(m_alerts->isSheetOpen(wait.sheet));
        // The user's Cancel still withdraws the request.
        QVERIFY(m_alerts->answerSheet(wait.sheet, ui::AlertFirstButtonReturn));
        QVERIFY(!m_rx->waitForRecord(0, "conference.cancelRequest").isEmpty());
    }

    void dismissWaitingAlertFromAnotherThread()
    {
        setRole(TransmitterRoleGuest, 1);
        m_rx->command(0, notify("conference.waitForResponse"));
        const Presenter::Record wait = waitForSheet(1);
        QCOMPARE(hc().waitAlert(), wait.sheet);
        // Two calls in a row from a worker thread: the second must do no harm, even if it comes
        // before the first has closed the sheet.
        std::unique_ptr<QThread> t(QThread::create([] {
            KwHostControlController::sharedInstance().dismissWaitingAlert();
            KwHostControlController::sharedInstance().dismissWaitingAlert();
        }));
        t->start();
        // This blocks the GUI thread without handling its events, so a dismissal that waited for
        // that thread would run into the 5000 ms limit. The sheet closes only afterwards, on the
        // GUI thread.
        QVERIFY(t->wait(5000));
        QVERIFY(testsupport::waitFor([&] { return !m_alerts->isSheetOpen(wait.sheet); }));
        QTest::qWait(100);
        // Two calls, one closing.
        QCOMPARE(m_alerts->ends.load(), 1);
        QVERIFY(!m_alerts->endedOffGui.load());
        QCOMPARE(hc().waitAlert(), ui::SheetId(0));
    }

    void conferenceNotices()
    {
        Listener web(QStringLiteral("web"), &m_main, &m_kit);
        hc().addListener(&web);

        // The conference asks this sender to leave: every listener, in order, on the kit's thread.
        m_rx->command(0, notify("conference.disconnect"));
        // web was added after portal, so once its entry is there portal's must be too, and the
        // list can be compared in full.
        QVERIFY(m_kit.waitFor("web disconnect"));
        QCOMPARE(m_kit.all(), (QStringList{"portal disconnect", "web disconnect"}));
        QVERIFY(!m_kit.onGui);

        // An automatic display ended: the services are read again, on the main queue.
        m_rx->command(0, notify("conference.autoDisplayEnded"));
        QVERIFY(m_main.waitFor("web bitmask"));
        QCOMPARE(m_main.all(), (QStringList{"portal bitmask", "web bitmask"}));

        // The automatic display shows the connected receiver's start image, as JPEG.
        const QByteArray expected = tavloimage::jpegData(StartImageDataCoordinator::sharedInstance().current());
        QVERIFY(!expected.isEmpty());
        m_rx->command(0, {{"cmd", "autoImage"}});
        QCOMPARE(m_rx->waitForRecord(0, "conference.autoImage")["params"].toObject()["size"].toInt(), int(expected.size()));

        // The projector went: the application's disconnect alert.
        m_rx->command(0, notify("projector.disconnect"));
        QVERIFY(testsupport::waitFor([&] { return m_alerts->count() == 1; }));
        const Presenter::Record alert = m_alerts->last();
        // This alert stands on its own, not attached to the portal's window as the request and
        // waiting sheets are.
        QVERIFY(!alert.isSheet);
        QCOMPARE(alert.alert.messageText, QStringLiteral("Disconnected by device(WifiDisplay)"));
    }
};

// Supplies main() for the test. The moc file is included below because the Q_OBJECT class is
// declared in this source file rather than in a header.
TAVLO_GUI_TEST_MAIN(TestHostControlE2E)
#include "tst_hostcontrol_e2e.moc"
