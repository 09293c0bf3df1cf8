/*
 * Exercises the alert calls against both presenters. The scripted tests install a
 * ScriptedAlertPresenter as the process-wide one and check its answers and records; the widget
 * tests let real dialogs open and press their buttons. Since runModal() blocks its caller, a
 * widget test first arms whenAlertShows(), whose timer acts on the dialog from inside the modal
 * loop, and only then runs the alert. The widget sheet tests use a presenter of their own and
 * reach the dialog through sheetDialog(). After each test cleanup() restores the default presenter
 * and deletes leftover dialogs.
 */
#include "ui/Alert.h"
#include "TestSupport.h"

#include <QMainWindow>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <atomic>

using namespace ui;

namespace {

// Shared by most of the tests: "OK" answers 1000 and "Cancel" 1001. The title "Cancel" matters,
// because the Escape test relies on it.
Alert twoButtonAlert()
{
    Alert alert;
    alert.messageText = QStringLiteral("Do you want to set this device as preferred device?");
    alert.style = AlertStyle::Informational;
    alert.addButton(QStringLiteral("OK"));
    alert.addButton(QStringLiteral("Cancel"));
    return alert;
}

// The open alert dialog (application-modal alerts have no parent).
QDialog *openAlertDialog()
{
    // The visibility test passes over a dialog that is already closed but not yet deleted.
    for (QWidget *w : QApplication::allWidgets())
        if (w->objectName() == QLatin1String("alert") && w->isVisible())
            return qobject_cast<QDialog *>(w);
    return nullptr;
}

// Runs `action` on the alert dialog once it is on screen (from inside a modal loop).
void whenAlertShows(std::function<void(QDialog *)> action)
{
    // Has to be armed before runModal(), which does not return until the alert is answered. The
    // timer has no parent and frees itself after its one use. Actions that capture by reference
    // need the test's locals to live until then.
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        if (QDialog *dialog = openAlertDialog()) {
            // Stopped before the action runs, so that an action which lets events through cannot
            // be started a second time. Deletion is deferred because this code is running from the
            // timer's own signal.
            timer->stop();
            timer->deleteLater();
            action(dialog);
        }
    });
    timer->start();
}

// Finds a button by its answer, so 1001 looks for "alertButton1001". The result is null when the
// alert has no such button, and callers use it unchecked: pass only answers the alert really
// offers.
QPushButton *button(QWidget *dialog, int response)
{
    return dialog->findChild<QPushButton *>(QStringLiteral("alertButton%1").arg(response));
}

} // namespace

class TestAlert : public QObject
{
    Q_OBJECT
private slots:
    void cleanup()
    {
        // Qt Test calls this after every test function and every data row, failed ones included,
        // so no scripted presenter reaches the next test.
        AlertPresenter::setCurrent(nullptr);
        // A dialog left open by a failed test would be found by the next whenAlertShows() and
        // pressed in place of the right one. The loop runs over a list of its own, so deleting
        // widgets does not disturb it.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("alert"))
                delete w;
    }

    // --- scripted presenter ---------------------------------------------------------------

    void scriptedModalAnswersInOrderAndRecords()
    {
        auto scripted = std::make_shared<ScriptedAlertPresenter>();
        AlertPresenter::setCurrent(scripted);
        // Two answers for four alerts: the first two calls use them up in order, the third gets
        // the default 1000 and the fourth the default changed to 1001.
        scripted->addAnswer(AlertSecondButtonReturn);
        scripted->addAnswer(AlertThirdButtonReturn);

        Alert exportAlert;
        exportAlert.messageText = QStringLiteral("Export");
        exportAlert.informativeText = QStringLiteral("Export note archive to...");
        exportAlert.style = AlertStyle::Informational;
        for (const char *b : {"Cancel", "Local", "ZyKeep"})
            exportAlert.addButton(QString::fromLatin1(b));

        QCOMPARE(runModal(twoButtonAlert()).response, int(AlertSecondButtonReturn));
        QCOMPARE(runModal(exportAlert).response, int(AlertThirdButtonReturn));
        // Script used up: the default answer is the first button.
        QCOMPARE(runModal(exportAlert).response, int(AlertFirstButtonReturn));
        scripted->setDefaultModalResponse(AlertSecondButtonReturn);
        QCOMPARE(runModal(exportAlert).response, int(AlertSecondButtonReturn));

        const auto records = scripted->records();
        // Unscripted alerts are recorded as well. Index 1 is the first export alert, the one that
        // took the second scripted answer, 1002.
        QCOMPARE(records.size(), 4);
        QCOMPARE(records.at(1).alert.messageText, QStringLiteral("Export"));
        QCOMPARE(records.at(1).alert.informativeText, QStringLiteral("Export note archive to..."));
        QCOMPARE(records.at(1).alert.buttons,
                 QStringList({QStringLiteral("Cancel"), QStringLiteral("Local"),
                              QStringLiteral("ZyKeep")}));
        QVERIFY(records.at(1).alert.style == AlertStyle::Informational);
        QVERIFY(!records.at(1).isSheet);
        QCOMPARE(records.at(1).answer->response, int(AlertThirdButtonReturn));
    }

    void scriptedAccessoryText()
    {
        auto scripted = std::make_shared<ScriptedAlertPresenter>();
        AlertPresenter::setCurrent(scripted);
        Alert prompt;
        prompt.messageText = QStringLiteral("Enter Joinmark");
        prompt.addButton(QStringLiteral("OK"));
        prompt.addButton(QStringLiteral("Cancel"));
        // An AlertTextField with default values still counts as a field. Without it the scripted
        // text would be dropped, as the last part of this test shows.
        prompt.accessoryTextField = AlertTextField{};
        QCOMPARE(prompt.accessoryTextField->size, QSize(200, 24));

        scripted->addAnswer(AlertFirstButtonReturn, QStringLiteral("4711"));
        const AlertResult typed = runModal(prompt);
        QCOMPARE(typed.response, int(AlertFirstButtonReturn));
        QCOMPARE(typed.accessoryText, QStringLiteral("4711"));

        // Unscripted: the field's initial text comes back.
        prompt.accessoryTextField->text = QStringLiteral("preset");
        QCOMPARE(runModal(prompt).accessoryText, QStringLiteral("preset"));

        // An alert without a field never reports text, even when the script has some.
        scripted->addAnswer(AlertFirstButtonReturn, QStringLiteral("stray"));
        QVERIFY(runModal(twoButtonAlert()).accessoryText.isEmpty());
        QVERIFY(scripted->last().alert.accessoryTextField == std::nullopt);
    }

    void scriptedSheetAnsweredLaterOnMainQueue()
    {
        auto scripted = std::make_shared<ScriptedAlertPresenter>();
        AlertPresenter::setCurrent(scripted);
        QWidget window;
        // Scripted before the sheet begins, so the sheet is answered without a call to
        // answerSheet().
        scripted->addAnswer(AlertSecondButtonReturn);

        int calls = 0;
        AlertResult got;
        // Turns true only after beginSheet() has returned; the completion checks it to prove that
        // it was not called from inside.
        bool stored = false;
        const SheetId sheet = beginSheet(twoButtonAlert(), &window, [&](const AlertResult &r) {
            QVERIFY(stored); // never inside beginSheet
            QVERIFY(QThread::currentThread() == qApp->thread());
            ++calls;
            got = r;
        });
        stored = true;
        QVERIFY(sheet != 0);
        // The event loop has not run since the sheet began, so the scripted answer must still be
        // waiting and the sheet still be open.
        QCOMPARE(calls, 0);
        QVERIFY(scripted->isSheetOpen(sheet));
        QVERIFY(testsupport::waitFor([&] { return calls == 1; }));
        QCOMPARE(got.response, int(AlertSecondButtonReturn));
        QVERIFY(!scripted->isSheetOpen(sheet));
        QCOMPARE(scripted->last().window.data(), &window);
        QVERIFY(scripted->last().isSheet);
        // Gives a wrongly repeated completion time to arrive before the count is checked again.
        QTest::qWait(20);
        QCOMPARE(calls, 1);
    }

    void scriptedSheetWaitsAndEndSheetPassesNoAnswer()
    {
        auto scripted = std::make_shared<ScriptedAlertPresenter>();
        AlertPresenter::setCurrent(scripted);
        int answered = 0;
        const SheetId first = beginSheet(twoButtonAlert(), nullptr,
                                         [&](const AlertResult &) { ++answered; });
        const SheetId second = beginSheet(twoButtonAlert(), nullptr,
                                          [&](const AlertResult &r) {
                                              QCOMPARE(r.response, int(AlertFirstButtonReturn));
                                              ++answered;
                                          });
        // With no answers scripted both sheets stay open, and they are listed in the order they
        // were begun.
        QCOMPARE(scripted->openSheets(), QList<SheetId>({first, second}));

        endSheet(first);
        QVERIFY(!scripted->isSheetOpen(first));
        // An ended sheet can no longer be answered: the call returns false and its completion
        // stays uncalled.
        QVERIFY(!scripted->answerSheet(first, AlertFirstButtonReturn));
        QVERIFY(scripted->answerSheet(second, AlertFirstButtonReturn));
        // Read without letting the event loop run: on the GUI thread answerSheet() has to call the
        // completion before it returns. Only the second sheet counts, as the first was ended.
        QCOMPARE(answered, 1);
        QVERIFY(scripted->records().at(0).endedWithoutAnswer);
        QVERIFY(!scripted->records().at(0).answer);

        // A scripted answer on its way is dropped when the application closes the sheet first.
        scripted->addAnswer(AlertFirstButtonReturn);
        const SheetId third = beginSheet(twoButtonAlert(), nullptr,
                                         [&](const AlertResult &) { ++answered; });
        // Comes before the event loop can deliver the scripted answer; the wait that follows would
        // let a delivery that was not dropped show up in the count.
        endSheet(third);
        QTest::qWait(20);
        QCOMPARE(answered, 1);
        endSheet(third); // twice: nothing
        endSheet(9999);  // unknown: nothing
    }

    void scriptedModalFromWorkerThread()
    {
        auto scripted = std::make_shared<ScriptedAlertPresenter>();
        AlertPresenter::setCurrent(scripted);
        scripted->addAnswer(AlertSecondButtonReturn);
        // Written by the worker and read here, hence atomic.
        std::atomic<int> response{0};
        QThread *worker = QThread::create([&] { response = runModal(twoButtonAlert()).response; });
        worker->start();
        // This blocks the GUI thread without running its event loop, so the scripted presenter has
        // to answer on the calling thread. One that needed the GUI thread would hang until the 5
        // second limit and fail here.
        QVERIFY(worker->wait(5000));
        delete worker;
        QCOMPARE(response.load(), int(AlertSecondButtonReturn));
    }

    void currentPresenterIsReplaceable()
    {
        auto first = AlertPresenter::current();
        QVERIFY(dynamic_cast<WidgetAlertPresenter *>(first.get()));
        // Repeated calls hand out the same object, not a new presenter each time.
        QCOMPARE(AlertPresenter::current(), first);
        auto scripted = std::make_shared<ScriptedAlertPresenter>();
        AlertPresenter::setCurrent(scripted);
        // Compared as plain base pointers, since the two shared pointers have different types.
        QCOMPARE(AlertPresenter::current().get(), static_cast<AlertPresenter *>(scripted.get()));
        AlertPresenter::setCurrent(nullptr);
        QVERIFY(dynamic_cast<WidgetAlertPresenter *>(AlertPresenter::current().get()));
    }

    void alertFromError()
    {
        const Alert withText = Alert::fromError(
            core::Error(QStringLiteral("NSCocoaErrorDomain"), -91239,
                        QStringLiteral("Custom theme data currpoted! falling back to default theme")));
        QCOMPARE(withText.messageText,
                 QStringLiteral("Custom theme data currpoted! falling back to default theme"));
        // Asked through effectiveButtons(), so this holds whether fromError() adds "OK" itself or
        // leaves the list empty.
        QCOMPARE(withText.effectiveButtons(), QStringList{QStringLiteral("OK")});
        // An error without a description must still give a usable message. Only the domain and the
        // code are required in it; the wording around them is left open.
        const Alert bare = Alert::fromError(core::Error(QStringLiteral("Somewhere"), 7));
        QVERIFY(bare.messageText.contains(QStringLiteral("Somewhere")));
        QVERIFY(bare.messageText.contains(QStringLiteral("7")));
    }

    // --- widget presenter -----------------------------------------------------------------

    void widgetModalOpensOverTheActiveWindow()
    {
        QWidget window;
        window.resize(400, 300);
        window.show();
        // Set by hand so that the test does not depend on a window manager giving the window the
        // focus.
        QApplication::setActiveWindow(&window);
        // An address that no widget has, only compared and never dereferenced. A dialog without a
        // parent would overwrite it with null, so a failed comparison tells the two cases apart.
        QWidget *parent = reinterpret_cast<QWidget *>(1);
        bool modal = false;
        whenAlertShows([&](QDialog *dialog) {
            parent = dialog->parentWidget();
            // The dialog has a parent and yet must be a window of its own, not a widget embedded
            // in it.
            modal = dialog->windowModality() == Qt::ApplicationModal && dialog->isWindow();
            // The click ends the modal loop, and the dialog may be gone afterwards; whatever the
            // test wants to know about it is read before.
            button(dialog, AlertFirstButtonReturn)->click();
        });
        QCOMPARE(runModal(twoButtonAlert()).response, int(AlertFirstButtonReturn));
        QCOMPARE(parent, &window);
        QVERIFY(modal);
    }

    // No window active yet (no window manager gave one the focus): over the main window.
    void widgetModalWithoutActiveWindowOpensOverTheMainWindow()
    {
        QMainWindow main;
        main.resize(400, 300);
        main.show();
        // Leaves no active window to open over, so the presenter has to find the visible main
        // window by itself.
        QApplication::setActiveWindow(nullptr);
        QWidget *parent = nullptr;
        whenAlertShows([&](QDialog *dialog) {
            parent = dialog->parentWidget();
            button(dialog, AlertFirstButtonReturn)->click();
        });
        QCOMPARE(runModal(twoButtonAlert()).response, int(AlertFirstButtonReturn));
        QCOMPARE(parent, &main);
    }

    // The window under a running alert is closed and deleted: the alert goes with it,
    // unanswered, and nothing is deleted twice.
    void widgetModalOverAWindowThatGoes()
    {
        // On the heap, because the action deletes it while the alert is running.
        auto *main = new QMainWindow;
        main->resize(400, 300);
        main->show();
        QApplication::setActiveWindow(main);
        // Deleting the window from inside the modal loop takes the dialog, its child, along.
        // runModal() must notice this and return although no button was pressed.
        whenAlertShows([&](QDialog *) { delete main; });
        const AlertResult result = runModal(twoButtonAlert());
        // The response of an empty result is 0, which lies below AlertFirstButtonReturn and so
        // cannot be mistaken for a button.
        QCOMPARE(result.response, AlertResult{}.response);
    }

    void widgetModalButtonsAnswerInOrder_data()
    {
        // Each row runs the test once with another button, which ties every position to its
        // number.
        QTest::addColumn<int>("press");
        QTest::newRow("first") << int(AlertFirstButtonReturn);
        QTest::newRow("second") << int(AlertSecondButtonReturn);
        QTest::newRow("third") << int(AlertThirdButtonReturn);
    }
    void widgetModalButtonsAnswerInOrder()
    {
        QFETCH(int, press);
        Alert alert;
        alert.messageText = QStringLiteral("Allow guest's request?");
        alert.informativeText = QStringLiteral("NO NAME(127.0.0.5)");
        for (const char *b : {"Deny", "Share", "Fullscreen"})
            alert.addButton(QString::fromLatin1(b));
        QString seenMessage, seenInfo, seenTitle;
        bool modal = false;
        // The texts are copied while the dialog exists and compared only after runModal() has
        // returned.
        whenAlertShows([&](QDialog *dialog) {
            seenMessage = dialog->findChild<QLabel *>(QStringLiteral("messageText"))->text();
            seenInfo = dialog->findChild<QLabel *>(QStringLiteral("informativeText"))->text();
            modal = dialog->windowModality() == Qt::ApplicationModal;
            seenTitle = button(dialog, press)->text();
            button(dialog, press)->click();
        });
        const AlertResult result = AlertPresenter::current()->runModal(alert);
        QCOMPARE(result.response, press);
        QCOMPARE(seenMessage, alert.messageText);
        QCOMPARE(seenInfo, alert.informativeText);
        // Turns the answer back into an index: 1002 - 1000 = 2, the button "Fullscreen".
        QCOMPARE(seenTitle, alert.buttons.at(press - AlertFirstButtonReturn));
        QVERIFY(modal);
        QVERIFY(result.accessoryText.isEmpty());
    }

    void widgetModalAccessoryField()
    {
        Alert alert;
        alert.messageText = QStringLiteral("Please enter IP-Address or Veltrin");
        alert.addButton(QStringLiteral("OK"));
        alert.addButton(QStringLiteral("Cancel"));
        // The initial text is empty and the placeholder is given; the size is left out and stays
        // at 200 x 24, which the dialog's field must really get.
        alert.accessoryTextField = AlertTextField{{}, QStringLiteral("IP-Address or Veltrin")};
        QSize fieldSize;
        QString placeholder;
        bool focused = false;
        whenAlertShows([&](QDialog *dialog) {
            auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("accessoryTextField"));
            fieldSize = field->size();
            placeholder = field->placeholderText();
            // focusWidget() names the field chosen inside the dialog even when the dialog's window
            // is not active. It is checked before typing, because keyClicks() sends its events
            // straight to the field and would work without focus.
            focused = dialog->focusWidget() == field;
            QTest::keyClicks(field, QStringLiteral("127.0.0.9"));
            button(dialog, AlertFirstButtonReturn)->click();
        });
        const AlertResult result = runModal(alert);
        QCOMPARE(result.response, int(AlertFirstButtonReturn));
        QCOMPARE(result.accessoryText, QStringLiteral("127.0.0.9"));
        QCOMPARE(fieldSize, QSize(200, 24));
        QCOMPARE(placeholder, QStringLiteral("IP-Address or Veltrin"));
        QVERIFY(focused);
    }

    void widgetReturnInTheFieldPressesTheFirstButton()
    {
        // The join-code prompt: typing the code and pressing Return answers "OK".
        Alert prompt = twoButtonAlert();
        prompt.accessoryTextField = AlertTextField{};
        whenAlertShows([](QDialog *dialog) {
            auto *field = dialog->findChild<QLineEdit *>(QStringLiteral("accessoryTextField"));
            QTest::keyClicks(field, QStringLiteral("1234"));
            // No button is touched here: the key goes to the field, and the answer has to come
            // from the first button being the default. The text typed just before must be part of
            // the result.
            QTest::keyClick(field, Qt::Key_Return);
        });
        const AlertResult result = runModal(prompt);
        QCOMPARE(result.response, int(AlertFirstButtonReturn));
        QCOMPARE(result.accessoryText, QStringLiteral("1234"));
    }

    void widgetEscapePressesCancelOnly()
    {
        // With a "Cancel" button, Escape answers it.
        Alert alert = twoButtonAlert(); // "OK", "Cancel"
        // "Cancel" is the second button, so Escape has to give 1001, the same answer as a click on
        // it.
        whenAlertShows([](QDialog *dialog) { QTest::keyClick(dialog, Qt::Key_Escape); });
        QCOMPARE(runModal(alert).response, int(AlertSecondButtonReturn));

        // Without one, Escape and closing do nothing; only a button answers.
        Alert single;
        // No button is added, so the alert shows the single "OK" that answers 1000. As it is not
        // titled "Cancel", Escape has nothing to press.
        single.messageText = QStringLiteral("Disconnected by device(WifiDisplay)");
        bool stillOpen = false;
        whenAlertShows([&](QDialog *dialog) {
            QTest::keyClick(dialog, Qt::Key_Escape);
            dialog->close();
            // Kept in a flag and checked after the alert. A failed check at this point would
            // return from the lambda before the click that ends the modal loop.
            stillOpen = dialog->isVisible();
            QCOMPARE(button(dialog, AlertFirstButtonReturn)->text(), QStringLiteral("OK"));
            button(dialog, AlertFirstButtonReturn)->click();
        });
        QCOMPARE(runModal(single).response, int(AlertFirstButtonReturn));
        QVERIFY(stillOpen);
    }

    void widgetModalFromWorkerThreadRunsOnGuiThread()
    {
        QThread *dialogThread = nullptr;
        whenAlertShows([&](QDialog *dialog) {
            dialogThread = dialog->thread();
            button(dialog, AlertSecondButtonReturn)->click();
        });
        std::atomic<int> response{0};
        QThread *worker = QThread::create([&] { response = runModal(twoButtonAlert()).response; });
        worker->start();
        // Unlike the scripted worker test, this one must not block in QThread::wait(): the dialog
        // runs on this thread and needs its event loop while the worker waits for the answer.
        QVERIFY(testsupport::waitFor([&] { return worker->isFinished(); }));
        delete worker;
        QCOMPARE(response.load(), int(AlertSecondButtonReturn));
        QCOMPARE(dialogThread, qApp->thread());
    }

    void widgetSheetOnWindow()
    {
        // A presenter of its own type, since sheetDialog() is not part of the AlertPresenter
        // interface.
        auto presenter = std::make_shared<WidgetAlertPresenter>();
        QWidget window;
        window.resize(600, 400);
        window.show();
        QWidget child(&window); // a view inside the window carries the sheet on its window
        int calls = 0;
        AlertResult got;
        const SheetId sheet = presenter->beginSheet(twoButtonAlert(), &child,
                                                    [&](const AlertResult &r) {
                                                        ++calls;
                                                        got = r;
                                                    });
        QVERIFY(presenter->isSheetOpen(sheet));
        // beginSheet() returns at once with the dialog already built when called on the GUI
        // thread, so no timer is needed to reach it.
        auto *dialog = presenter->sheetDialog(sheet);
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->parentWidget(), &window);
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        QCOMPARE(calls, 0);
        button(dialog, AlertSecondButtonReturn)->click();
        // The completion has to run within the click itself; nothing has let the event loop run in
        // between.
        QCOMPARE(calls, 1);
        QCOMPARE(got.response, int(AlertSecondButtonReturn));
        QVERIFY(!presenter->isSheetOpen(sheet));
        QTest::qWait(20);
        QCOMPARE(calls, 1);
    }

    void widgetEndSheetClosesWithoutAnswer()
    {
        auto presenter = std::make_shared<WidgetAlertPresenter>();
        QWidget window;
        window.show();
        int calls = 0;
        const SheetId sheet = presenter->beginSheet(twoButtonAlert(), &window,
                                                    [&](const AlertResult &) { ++calls; });
        // Turns null when the dialog is deleted, which lets the test tell a hidden dialog from a
        // destroyed one.
        QPointer<QWidget> dialog = presenter->sheetDialog(sheet);
        QVERIFY(dialog && dialog->isVisible());
        presenter->endSheet(sheet);
        QVERIFY(!presenter->isSheetOpen(sheet));
        // Either hidden or already gone is accepted right after endSheet(); the deletion itself
        // may come later and is waited for next.
        QVERIFY(!dialog || !dialog->isVisible());
        QVERIFY(testsupport::waitFor([&] { return dialog.isNull(); }));
        QCOMPARE(calls, 0);

        // Ended from another thread: closed on the GUI thread, still without an answer.
        const SheetId other = presenter->beginSheet(twoButtonAlert(), &window,
                                                    [&](const AlertResult &) { ++calls; });
        dialog = presenter->sheetDialog(other);
        QThread *worker = QThread::create([&] { presenter->endSheet(other); });
        worker->start();
        // The GUI thread is blocked here, so endSheet() on the worker has to return without
        // waiting for it. The dialog can go only afterwards, once events run again.
        worker->wait();
        delete worker;
        QVERIFY(testsupport::waitFor([&] { return dialog.isNull(); }));
        QCOMPARE(calls, 0);
    }

    void widgetSheetWithoutWindowAndWindowGoingAway()
    {
        auto presenter = std::make_shared<WidgetAlertPresenter>();
        int calls = 0;
        const SheetId loose = presenter->beginSheet(twoButtonAlert(), nullptr,
                                                    [&](const AlertResult &r) {
                                                        QCOMPARE(r.response,
                                                                 int(AlertFirstButtonReturn));
                                                        ++calls;
                                                    });
        QWidget *dialog = presenter->sheetDialog(loose);
        QVERIFY(dialog && dialog->isVisible() && dialog->isWindow());
        // Without a window the sheet stands alone and does not look for a host.
        QVERIFY(!dialog->parentWidget());
        button(dialog, AlertFirstButtonReturn)->click();
        QCOMPARE(calls, 1);

        auto *window = new QWidget;
        window->show();
        const SheetId sheet = presenter->beginSheet(twoButtonAlert(), window,
                                                    [&](const AlertResult &) { ++calls; });
        QVERIFY(presenter->isSheetOpen(sheet));
        // The dialog is deleted as a child of the window. The presenter must forget the sheet at
        // once and drop its completion, so the count stays at the 1 from the first sheet.
        delete window;
        QVERIFY(!presenter->isSheetOpen(sheet));
        QTest::qWait(20);
        QCOMPARE(calls, 1);
    }

    void widgetSheetBegunFromWorkerThread()
    {
        auto presenter = std::make_shared<WidgetAlertPresenter>();
        QWidget window;
        window.show();
        std::atomic<SheetId> sheet{0};
        int calls = 0;
        QThread *worker = QThread::create([&] {
            sheet = presenter->beginSheet(twoButtonAlert(), &window,
                                          [&](const AlertResult &) { ++calls; });
        });
        worker->start();
        // Blocks the GUI thread until beginSheet() has returned on the worker, so the id is handed
        // out before a dialog can exist.
        worker->wait();
        delete worker;
        QVERIFY(sheet.load() != 0);
        // The sheet counts as open from the moment it has an id, even though its dialog is built
        // later on the GUI thread; the next line waits for that.
        QVERIFY(presenter->isSheetOpen(sheet));
        QVERIFY(testsupport::waitFor([&] { return presenter->sheetDialog(sheet) != nullptr; }));
        QWidget *dialog = presenter->sheetDialog(sheet);
        QCOMPARE(dialog->thread(), qApp->thread());
        button(dialog, AlertFirstButtonReturn)->click();
        QCOMPARE(calls, 1);
    }
};

TAVLO_GUI_TEST_MAIN(TestAlert)
#include "tst_alert.moc"
