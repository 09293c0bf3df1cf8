#pragma once
// Alerts: application-modal alerts and sheets on a window, presented through a replaceable
// presenter so that tests can script the user's answers.
//
// An alert has a message text, an informative text, a style, buttons in the order they were
// added and optionally an accessory text field. Pressing the n-th button (counting from 0)
// answers AlertFirstButtonReturn + n: 1000, 1001, 1002, ... An alert without buttons gets
// one "OK" button. The Escape key and the window's close button press the button titled
// "Cancel", when there is one; otherwise they do nothing.
//
//   ui::Alert alert;
//   alert.messageText = tr("Enter Joinmark");
//   alert.addButton(tr("OK"));
//   alert.addButton(tr("Cancel"));
//   alert.accessoryTextField = ui::AlertTextField{};
//   const ui::AlertResult r = ui::runModal(alert);
//   if (r.response == ui::AlertFirstButtonReturn) check(r.accessoryText);
#include "core/Error.h"
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace ui {

enum AlertResponse : int {
    AlertFirstButtonReturn = 1000,
    AlertSecondButtonReturn = 1001,
    AlertThirdButtonReturn = 1002,
};

enum class AlertStyle { Warning, Informational, Critical };

struct AlertTextField
{
    QString text;        // initial text
    QString placeholder;
    QSize size = QSize(200, 24);
};

struct Alert
{
    QString messageText;
    QString informativeText;
    AlertStyle style = AlertStyle::Warning;
    QStringList buttons;
    std::optional<AlertTextField> accessoryTextField; // the field has the initial focus

    void addButton(const QString &title) { buttons.append(title); }
    // The buttons the user sees: `buttons`, or one "OK" when there are none.
    QStringList effectiveButtons() const;
    // An alert telling the user about an error: its description as message, one "OK".
    static Alert fromError(const core::Error &error);
};

struct AlertResult
{
    int response = 0;      // AlertFirstButtonReturn + index of the pressed button
    QString accessoryText; // the accessory field's text when the button was pressed
};

using SheetId = quint64; // 0 is never a valid sheet
using SheetCompletion = std::function<void(const AlertResult &)>;

class AlertPresenter
{
public:
    virtual ~AlertPresenter();

    // Runs the alert application-modally and answers the pressed button. Callable from any
    // thread: the alert runs on the GUI thread and a caller on another thread waits for it.
    virtual AlertResult runModal(const Alert &alert) = 0;
    // Begins the alert as a sheet (window-modal) on `window`'s top-level window, or, without
    // a window, as a non-blocking application-modal alert; returns at once. The completion
    // runs on the main queue when a button is pressed, and never when the sheet is closed
    // with endSheet() or its window goes away. Callable from any thread.
    virtual SheetId beginSheet(const Alert &alert, QWidget *window, SheetCompletion completion) = 0;
    // Closes a sheet without an answer. Unknown or finished sheets: nothing. Any thread.
    virtual void endSheet(SheetId sheet) = 0;
    virtual bool isSheetOpen(SheetId sheet) const = 0;

    // The process-wide presenter (a WidgetAlertPresenter unless replaced).
    static std::shared_ptr<AlertPresenter> current();
    // Replaces the process-wide presenter; null restores the widget presenter.
    static void setCurrent(std::shared_ptr<AlertPresenter> presenter);
};

// Shorthands for the current presenter.
AlertResult runModal(const Alert &alert);
SheetId beginSheet(const Alert &alert, QWidget *window, SheetCompletion completion = {});
void endSheet(SheetId sheet);

// Real alerts: dialogs built from widgets. The dialog is named "alert"; its parts are
// "alertIcon", "messageText", "informativeText", "accessoryTextField" and one push button per
// answer named "alertButton1000", "alertButton1001", ... The first button is the default.
class WidgetAlertPresenter : public AlertPresenter
{
public:
    WidgetAlertPresenter();
    ~WidgetAlertPresenter() override;
    AlertResult runModal(const Alert &alert) override;
    SheetId beginSheet(const Alert &alert, QWidget *window, SheetCompletion completion) override;
    void endSheet(SheetId sheet) override;
    bool isSheetOpen(SheetId sheet) const override;
    // The dialog of an open sheet (GUI thread).
    QWidget *sheetDialog(SheetId sheet) const;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

// Alerts for tests: records every alert and answers from a script instead of showing
// anything.
//
// Each alert, modal or sheet, takes the next scripted answer. A modal alert without one
// answers `defaultModalResponse()` (the first button unless set) with the field's initial
// text. A sheet with a scripted answer is answered on the main queue, as if the user pressed
// the button right after it appeared; a sheet without one stays open until answerSheet() or
// endSheet().
class ScriptedAlertPresenter : public AlertPresenter
{
public:
    struct Record
    {
        SheetId sheet = 0;  // 0 for a modal alert
        Alert alert;
        bool isSheet = false;
        QPointer<QWidget> window;
        std::optional<AlertResult> answer; // set once answered
        bool endedWithoutAnswer = false;   // closed by endSheet()
    };

    ScriptedAlertPresenter();
    ~ScriptedAlertPresenter() override;

    void addAnswer(int response, const QString &accessoryText = {});
    int pendingAnswers() const;
    void setDefaultModalResponse(int response);
    int defaultModalResponse() const;

    QList<Record> records() const;
    int count() const;
    Record last() const;            // a default Record when there is none
    QList<SheetId> openSheets() const;
    // Answers an open sheet as if the button was pressed (the completion runs on the main
    // queue); false when the sheet is not open.
    bool answerSheet(SheetId sheet, int response, const QString &accessoryText = {});
    void clear(); // forgets records and scripted answers; open sheets are dropped unanswered

    AlertResult runModal(const Alert &alert) override;
    SheetId beginSheet(const Alert &alert, QWidget *window, SheetCompletion completion) override;
    void endSheet(SheetId sheet) override;
    bool isSheetOpen(SheetId sheet) const override;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};

} // namespace ui
