// The host-control pieces that need no receiver: the request record (identifier, equality,
// answer wrapper, description), the listener list (order, duplicates, removal, a listener that
// goes away), the sheet window, the preferences that answer a guest at once, and a request
// that reaches a sender which is not the host.
#include "HostControl/KwHostControlController.h"
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwDeviceController.h"
#include "TestSupport.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include <QMainWindow>
#include <QRegularExpression>
#include <QSemaphore>
#include <QSet>
#include <QThread>
#include <QUuid>

namespace {
// The one controller is shared by all tests here, so whatever a test leaves in it lasts until
// cleanup() resets it.
KwHostControlController &hc() { return KwHostControlController::sharedInstance(); }

// Writes each notice to a shared journal under its own name, so one list shows both who was called
// and in which order. The journal is not owned, so tests declare it before the listeners and it
// outlives them.
struct Listener : KwHostControlListener
{
    QString name;
    testsupport::CallJournal *journal;
    // Null offers no window; sheetWindowIsTheFirstOffered() sets it to test the choice.
    QWidget *window = nullptr;
    Listener(const QString &n, testsupport::CallJournal *j) : name(n), journal(j) {}
    void needsBitmaskValidation(KwHostControlController *) override { journal->add(name + " bitmask"); }
    void hostControlDidDisconnect(KwHostControlController *) override { journal->add(name + " disconnect"); }
    QWidget *windowForDisplaySheet(KwHostControlController *) override { return window; }
};

// Only the required methods.
struct BareListener : KwHostControlListener
{
    testsupport::CallJournal *journal;
    explicit BareListener(testsupport::CallJournal *j) : journal(j) {}
    void needsBitmaskValidation(KwHostControlController *) override { journal->add("bare bitmask"); }
    void hostControlDidDisconnect(KwHostControlController *) override { journal->add("bare disconnect"); }
};
} // namespace

// Qt Test runs the private slots as tests. init() and cleanup() run around each of them, and
// around each data row, while a slot ending in _data fills the table for the test of the same
// name.
class TestHostControl : public QObject
{
    Q_OBJECT
    std::shared_ptr<ui::ScriptedAlertPresenter> m_alerts;

private slots:
    void init()
    {
        // A new presenter for each test makes its count start from zero, so a count of 0 later
        // means that this very test showed no sheet.
        m_alerts = std::make_shared<ui::ScriptedAlertPresenter>();
        ui::AlertPresenter::setCurrent(m_alerts);
        // With both keys removed neither preference answers a request, so a test sets just those
        // it needs.
        core::UserDefaults::standard().removeObject(kTavloPreferenceDoNotDisturb);
        core::UserDefaults::standard().removeObject(kTavloPreferenceAllowRequest);
    }
    void cleanup()
    {
        // The reset closes sheets, so it comes while the scripted presenter is still installed.
        hc().resetForTesting();
        ui::AlertPresenter::setCurrent(nullptr);
    }

    void requestRecord()
    {
        KwHostControlRequest a, b;
        QVERIFY(!QUuid::fromString(a.identifier()).isNull());
        QCOMPARE(a.identifier(), a.identifier().toUpper());
        QVERIFY(a.identifier() != b.identifier());
        QVERIFY(!(a == b));
        // The copy takes over the identifier, and only that is compared, so changing the address
        // afterwards leaves the two equal.
        KwHostControlRequest copy = a;
        copy.setClientIP(QStringLiteral("127.0.0.9"));
        QVERIFY(copy == a); // same identifier, whatever the rest

        // The stored answer is never empty, and forwards only when a block was given.
        QVERIFY(bool(a.completionblock()));
        a.completionblock()(true, 1);
        // A null block is stored inside a wrapper: the outer function is still callable and the
        // check inside it drops the call. Without the wrapper the call below would throw
        // std::bad_function_call.
        a.setCompletionblock(nullptr);
        QVERIFY(bool(a.completionblock()));
        a.completionblock()(true, 1);
        QList<QPair<bool, int>> answers;
        a.setCompletionblock([&](bool allowed, int mode) { answers.append({allowed, mode}); });
        a.completionblock()(true, 2);
        QCOMPARE(answers, (QList<QPair<bool, int>>{{true, 2}}));
    }

    void requestDescription()
    {
        KwHostControlRequest r;
        r.setClientIP(QStringLiteral("127.0.0.9"));
        r.setRequestingFullscreen(true);
        // The two addresses differ from run to run, so the pattern fixes only their place. The
        // last group catches the identifier, which is compared separately.
        const QRegularExpression form(QStringLiteral(
            "^0x[0-9a-f]+, ip:127\\.0\\.0\\.9, name:\\(null\\), requestingFullScreen:true, completionBlock:.+ , identifier:(.+)$"));
        QRegularExpressionMatch m = form.match(r.description());
        QVERIFY2(m.hasMatch(), qPrintable(r.description()));
        QCOMPARE(m.captured(1), r.identifier());
        r.setClientName(QStringLiteral("Ann"));
        r.setRequestingFullscreen(false);
        QVERIFY2(r.description().contains(QStringLiteral("name:Ann, requestingFullScreen:false,")), qPrintable(r.description()));
    }

    void listenerList()
    {
        testsupport::CallJournal j;
        Listener a(QStringLiteral("a"), &j), b(QStringLiteral("b"), &j);
        BareListener bare(&j);
        hc().addListener(&a);
        hc().addListener(&b);
        hc().addListener(&a); // twice: called twice
        hc().addListener(&bare);
        hc().addListener(nullptr);
        // The list is a, b, a, bare: the repeated a counts again and the null is not taken, hence
        // 4 and not 5.
        QCOMPARE(hc().listeners().size(), size_t(4));

        // This notice is delivered within the call, on the calling thread, so the journal can be
        // read on the next line without waiting.
        hc().transmitterHostControlDidAskedToDisconnect(nullptr);
        QCOMPARE(j.take(), (QStringList{"a disconnect", "b disconnect", "a disconnect", "bare disconnect"}));

        // One removal takes every entry of that listener.
        hc().removeListener(&a);
        hc().transmitterHostControlDidAskedToDisconnect(nullptr);
        QCOMPARE(j.take(), (QStringList{"b disconnect", "bare disconnect"}));

        // The end of an automatic display: each listener re-reads the services, on the main queue.
        hc().hostControlAutoWifiDisplayDidDisconnected(nullptr);
        // Nothing has arrived yet because the notice was posted to the main queue, and this thread
        // has not returned to its event loop since.
        QVERIFY(j.all().isEmpty());
        // bare is last in the list, so once its entry is there b has been called too and the order
        // can be compared.
        QVERIFY(j.waitFor("bare bitmask"));
        QCOMPARE(j.take(), (QStringList{"b bitmask", "bare bitmask"}));
        QVERIFY(j.onGui);

        // A listener that goes away leaves the list by itself.
        {
            // The inner scope destroys the listener while it is still registered twice. Both
            // entries must go, or the next notice would call a dead object.
            Listener gone(QStringLiteral("gone"), &j);
            hc().addListener(&gone);
            hc().addListener(&gone);
        }
        QCOMPARE(hc().listeners(), (std::vector<KwHostControlListener *>{&b, &bare}));
    }

    void listenerRemovedDuringCall()
    {
        // A listener may take another off the list from its call; the removed one is not called.
        testsupport::CallJournal j;
        Listener second(QStringLiteral("second"), &j);
        // Added first, so it is called before its victim and can remove it while the same notice
        // is still going round the list.
        struct Remover : KwHostControlListener
        {
            KwHostControlListener *victim;
            testsupport::CallJournal *journal;
            void needsBitmaskValidation(KwHostControlController *) override {}
            void hostControlDidDisconnect(KwHostControlController *c) override
            {
                journal->add("remover disconnect");
                // The removal comes from inside a notice on the same thread, so it has to return
                // without waiting for that notice to finish.
                c->removeListener(victim);
            }
        } remover;
        remover.victim = &second;
        remover.journal = &j;
        hc().addListener(&remover);
        hc().addListener(&second);
        hc().transmitterHostControlDidAskedToDisconnect(nullptr);
        QCOMPARE(j.take(), QStringList{"remover disconnect"});
    }

    void removalWaitsForACallOnAnotherThread()
    {
        // A notice runs on the kit's thread while the listener leaves on another: the removal
        // returns only once the call is over, so the listener can go right after it.
        QSemaphore entered, release;
        std::atomic<bool> callOver{false};
        // Holds its call open: it reports that it was entered, then blocks until the test lets it
        // go. callOver is set last, so a true value proves that the call got past the wait.
        struct Blocking : KwHostControlListener
        {
            QSemaphore *entered, *release;
            std::atomic<bool> *callOver;
            void needsBitmaskValidation(KwHostControlController *) override {}
            void hostControlDidDisconnect(KwHostControlController *) override
            {
                entered->release();
                release->acquire();
                callOver->store(true);
            }
        } listener;
        listener.entered = &entered;
        listener.release = &release;
        listener.callOver = &callOver;
        hc().addListener(&listener);

        std::unique_ptr<QThread> kit(QThread::create([] { hc().transmitterHostControlDidAskedToDisconnect(nullptr); }));
        kit->start();
        // Waits until the call is really in progress. Were the removal started earlier, it could
        // find no call to wait for and the test would prove nothing.
        QVERIFY(entered.tryAcquire(1, 5000));
        std::atomic<bool> overWhenRemoved{false};
        std::unique_ptr<QThread> leaving(QThread::create([&] {
            hc().removeListener(&listener);
            // Read straight after the removal returns, so the flag records whether the call had
            // ended by then.
            overWhenRemoved.store(callOver.load());
        }));
        leaving->start();
        // wait(100) gives false when the thread is still running after 100 ms, which here means
        // that removeListener() has not returned.
        QVERIFY(!leaving->wait(100)); // held while the call runs
        release.release();
        QVERIFY(leaving->wait(5000));
        QVERIFY(kit->wait(5000));
        QVERIFY(overWhenRemoved.load());
        QVERIFY(hc().listeners().empty());

        // A listener that leaves from its own call on the kit's thread is not held.
        struct SelfRemoving : KwHostControlListener
        {
            std::atomic<int> calls{0};
            void needsBitmaskValidation(KwHostControlController *) override {}
            void hostControlDidDisconnect(KwHostControlController *c) override
            {
                ++calls;
                // The call being made is this one, on this thread; waiting for its end would never
                // finish.
                c->removeListener(this);
            }
        } selfRemoving;
        hc().addListener(&selfRemoving);
        hc().addListener(&selfRemoving);
        std::unique_ptr<QThread> again(QThread::create([] { hc().transmitterHostControlDidAskedToDisconnect(nullptr); }));
        again->start();
        // A removal that waited for its own call would hang the thread and fail here after five
        // seconds.
        QVERIFY(again->wait(5000));
        // Registered twice but called once: the first call takes out both entries, so the second
        // is skipped although the notice had already begun.
        QCOMPARE(selfRemoving.calls.load(), 1);
        QVERIFY(hc().listeners().empty());
    }

    void sheetWindowIsTheFirstOffered()
    {
        testsupport::CallJournal j;
        Listener none(QStringLiteral("none"), &j), first(QStringLiteral("first"), &j), second(QStringLiteral("second"), &j);
        QWidget w1, w2;
        first.window = &w1;
        second.window = &w2;
        QCOMPARE(hc().sheetWindow(), nullptr);
        hc().addListener(&none);
        // A listener that offers null is passed over, not taken as the answer.
        QCOMPARE(hc().sheetWindow(), nullptr);
        hc().addListener(&first);
        hc().addListener(&second);
        // The listeners are asked in the order they were added: none gives null, first gives w1,
        // and the w2 of second is not used.
        QCOMPARE(hc().sheetWindow(), &w1);
    }

    // An invalid QVariant stands for a preference that is not stored, which differs from a stored
    // false. The last two columns are the expected answer; its mode is 1 in each row, the
    // fullscreen ones included.
    void preferencesAnswerAtOnce_data()
    {
        QTest::addColumn<QVariant>("doNotDisturb");
        QTest::addColumn<QVariant>("allowRequest");
        QTest::addColumn<bool>("fullscreen");
        QTest::addColumn<bool>("allowed");
        QTest::addColumn<int>("mode");
        QTest::newRow("do not disturb") << QVariant(true) << QVariant() << false << false << 1;
        QTest::newRow("both: do not disturb wins") << QVariant(true) << QVariant(true) << false << false << 1;
        QTest::newRow("both, fullscreen") << QVariant(true) << QVariant(true) << true << false << 1;
        QTest::newRow("allow request") << QVariant() << QVariant(true) << false << true << 1;
        QTest::newRow("allow request, fullscreen") << QVariant(false) << QVariant(true) << true << true << 1;
        // A stored number 1 has to count as true, just as the boolean does.
        QTest::newRow("stored as a number") << QVariant(1) << QVariant() << false << false << 1;
    }

    void preferencesAnswerAtOnce()
    {
        QFETCH(QVariant, doNotDisturb);
        QFETCH(QVariant, allowRequest);
        QFETCH(bool, fullscreen);
        QFETCH(bool, allowed);
        QFETCH(int, mode);
        if (doNotDisturb.isValid())
            core::UserDefaults::standard().setObject(kTavloPreferenceDoNotDisturb, doNotDisturb);
        if (allowRequest.isValid())
            core::UserDefaults::standard().setObject(kTavloPreferenceAllowRequest, allowRequest);
        QList<QPair<bool, int>> answers;
        // Captures the local list by reference, which works because the answer is expected before
        // the request call returns.
        auto answer = [&](bool a, int m) { answers.append({a, m}); };
        if (fullscreen) {
            hc().hostControlDidReceiveAskFullscreen(nullptr, QStringLiteral("127.0.0.9"), QStringLiteral("Ann"), answer);
        } else {
            // False tells the caller that no answer will follow later, since the block has already
            // been called.
            const bool later = hc().transmitterHostControlDidReceiveAskRequestStream(nullptr, QStringLiteral("127.0.0.9"),
                                                                                     QStringLiteral("Ann"), answer);
            QCOMPARE(later, false);
        }
        // Comparing the whole list also catches a second answer. For the row with both preferences
        // set it must hold just (false, 1).
        QCOMPARE(answers, (QList<QPair<bool, int>>{{allowed, mode}}));
        // Without an answer block nothing is answered, and nothing breaks.
        QCOMPARE(hc().transmitterHostControlDidReceiveAskRequestStream(nullptr, QStringLiteral("127.0.0.9"), {}, {}), false);
        // Runs the event loop for a moment, so that a request queued by mistake would have time to
        // reach the main queue and show its sheet.
        QTest::qWait(50);
        QCOMPARE(m_alerts->count(), 0);
        QVERIFY(hc().pendingRequest().isEmpty());
    }

    void requestWhileNotHostIsRefused()
    {
        // No receiver is connected, so this sender is not the host: the request is queued for
        // later (the share callback answers YES), then refused on the main queue as Deny would.
        QVERIFY(!hc().allowToControl());
        QStringList answers;
        // Writes an answer as text, a bool as 0 or 1, so a refusal with mode 2 becomes "0,2".
        const auto record = [&](bool allowed, int mode) { answers << QStringLiteral("%1,%2").arg(allowed).arg(mode); };
        const bool later = hc().transmitterHostControlDidReceiveAskRequestStream(
            nullptr, QStringLiteral("127.0.0.9"), QStringLiteral("Ann"), record);
        // True means the answer comes later, unlike the false returned when a preference has
        // settled the matter.
        QCOMPARE(later, true);
        hc().hostControlDidReceiveAskFullscreen(nullptr, QStringLiteral("127.0.0.8"), {}, record);
        // The cancel is posted after both requests. Two answers are still expected, so it must
        // neither swallow the refusal of the first guest nor add another.
        hc().requestCancelFromClient(QStringLiteral("127.0.0.9"));
        QTRY_COMPARE(answers, (QStringList{QStringLiteral("0,2"), QStringLiteral("0,2")}));
        // The comparison above stops as soon as two answers are in; this further wait would let a
        // third one show up.
        QTest::qWait(100);
        QCOMPARE(answers.size(), 2);
        QCOMPARE(m_alerts->count(), 0);
        QVERIFY(hc().pendingRequest().isEmpty());
        QVERIFY(hc().requestInfoDict().isEmpty());
        QCOMPARE(hc().alert(), ui::SheetId(0));
    }

    void roleWithoutConferenceIsIgnored()
    {
        testsupport::CallJournal j;
        Listener a(QStringLiteral("a"), &j);
        hc().addListener(&a);
        // With a null transmitter there is no conference to read a role from, so the stored role
        // must stay none and the listener must hear nothing.
        hc().transmitterHostControlRoleDidChange(nullptr);
        // Role notices may also come through the main queue, so an empty journal means something
        // only after the event loop has run.
        QTest::qWait(50);
        QCOMPARE(hc().role(), int(TransmitterRoleNone));
        QVERIFY(j.all().isEmpty());
    }
};

// The test class is declared in a source file, so its moc output has to be included here, after
// the class.
TAVLO_GUI_TEST_MAIN(TestHostControl)
#include "tst_hostcontrol.moc"
