/*
 * Shows alerts either in a blocking call or as a sheet that answers later through a completion,
 * using whichever presenter is current. The free functions at the end pass the alert to that
 * presenter, which by default builds real dialogs; a scripted one records alerts and replies from
 * a queue of prepared answers. Both presenters number sheets from one shared counter and guard
 * their sheet state with a mutex, releasing it before a completion runs. A sheet is closed either
 * by an answer, which runs its completion, or by endSheet, which drops it.
 */
#include "ui/Alert.h"

#include "core/Dispatch.h"
#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QDialog>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QLoggingCategory>
#include <QMutex>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QVBoxLayout>
#include <atomic>

Q_LOGGING_CATEGORY(lcUiAlert, "tavlo.ui.alert")

namespace ui {

namespace {

// Uses a fixed translation context, so that code outside the Alert class looks its strings up in
// the same place. With no translation installed, the source text comes back unchanged.
QString trAlert(const char *text)
{
    return QCoreApplication::translate("ui::Alert", text);
}

// With no application object this returns false, so callers then take the main queue path.
bool onGuiThread()
{
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Shared by both presenters, so replacing one with the other never makes an old id match a new
// sheet. Atomic because beginSheet can run on any thread.
std::atomic<SheetId> g_nextSheet{1};

} // namespace

// An alert with no buttons still gets one to press. The position in this list is what a response
// encodes: AlertFirstButtonReturn plus the index.
QStringList Alert::effectiveButtons() const
{
    return buttons.isEmpty() ? QStringList{trAlert("OK")} : buttons;
}

Alert Alert::fromError(const core::Error &error)
{
    Alert alert;
    alert.messageText = error.description;
    // An error without a description gets a generic sentence instead: domain "net" with code 5
    // gives "The operation couldn't be completed. (net error 5.)".
    if (alert.messageText.isEmpty())
        alert.messageText = trAlert("The operation couldn't be completed. (%1 error %2.)")
                                .arg(error.domain)
                                .arg(error.code);
    alert.style = AlertStyle::Warning;
    alert.addButton(trAlert("OK"));
    return alert;
}

// ---------------------------------------------------------------------------------------------
// Widget presenter

class AlertDialog : public QDialog
{
public:
    AlertDialog(const Alert &alert, QWidget *parent) : QDialog(parent)
    {
        setObjectName(QStringLiteral("alert"));
        setWindowTitle(QGuiApplication::applicationDisplayName());

        auto *outer = new QHBoxLayout(this);
        auto *icon = new QLabel(this);
        icon->setObjectName(QStringLiteral("alertIcon"));
        // The warning icon is the starting value, so any style other than Informational or
        // Critical ends up with it.
        QStyle::StandardPixmap pixmap = QStyle::SP_MessageBoxWarning;
        if (alert.style == AlertStyle::Informational)
            pixmap = QStyle::SP_MessageBoxInformation;
        else if (alert.style == AlertStyle::Critical)
            pixmap = QStyle::SP_MessageBoxCritical;
        icon->setPixmap(style()->standardIcon(pixmap, nullptr, this).pixmap(48, 48));
        outer->addWidget(icon, 0, Qt::AlignTop);

        auto *column = new QVBoxLayout;
        outer->addLayout(column, 1);
        auto *message = new QLabel(alert.messageText, this);
        message->setObjectName(QStringLiteral("messageText"));
        // Plain text keeps markup characters in a message, such as "<b>", visible as typed; a
        // QLabel would otherwise guess the format and might render them.
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        QFont bold = message->font();
        bold.setBold(true);
        message->setFont(bold);
        column->addWidget(message);
        auto *informative = new QLabel(alert.informativeText, this);
        informative->setObjectName(QStringLiteral("informativeText"));
        informative->setTextFormat(Qt::PlainText);
        informative->setWordWrap(true);
        informative->setVisible(!alert.informativeText.isEmpty());
        column->addWidget(informative);

        if (alert.accessoryTextField) {
            m_field = new QLineEdit(this);
            m_field->setObjectName(QStringLiteral("accessoryTextField"));
            m_field->setText(alert.accessoryTextField->text);
            m_field->setPlaceholderText(alert.accessoryTextField->placeholder);
            // A default QSize is -1 by -1 and therefore invalid, in which case the field keeps the
            // size the layout gives it.
            if (alert.accessoryTextField->size.isValid())
                m_field->setFixedSize(alert.accessoryTextField->size);
            column->addWidget(m_field);
            setFocusProxy(m_field);
        }

        // The first button is the default and sits rightmost, the others to its left.
        auto *row = new QHBoxLayout;
        row->addStretch();
        const QStringList titles = alert.effectiveButtons();
        QList<QPushButton *> made;
        for (int i = 0; i < titles.size(); ++i) {
            auto *button = new QPushButton(titles.at(i), this);
            button->setObjectName(QStringLiteral("alertButton%1").arg(AlertFirstButtonReturn + i));
            // Push buttons inside a QDialog are auto-default unless told otherwise, and would take
            // over the Enter key on gaining focus. Turning this off keeps Enter with the first
            // button.
            button->setAutoDefault(false);
            connect(button, &QPushButton::clicked, this, [this, i] { press(i); });
            // Finds the button that Escape will press. Spaces and case are ignored, and both the
            // English and the translated word match; the first match wins. With the titles
            // "Delete" and "Cancel" the index becomes 1, so Escape answers AlertFirstButtonReturn
            // + 1.
            const QString t = titles.at(i).trimmed();
            if (m_cancelIndex < 0
                && (t.compare(QLatin1String("Cancel"), Qt::CaseInsensitive) == 0
                    || t.compare(trAlert("Cancel"), Qt::CaseInsensitive) == 0))
                m_cancelIndex = i;
            made.append(button);
        }
        // Added in reverse after the stretch: the titles "Save", "Cancel", "Help" appear from left
        // to right as Help, Cancel, Save.
        for (auto it = made.crbegin(); it != made.crend(); ++it)
            row->addWidget(*it);
        if (!made.isEmpty())
            made.first()->setDefault(true);
        column->addLayout(row);
        if (m_field)
            m_field->setFocus();
        else if (!made.isEmpty())
            made.first()->setFocus();
    }

    bool answered() const { return m_answered; }
    AlertResult alertResult() const { return m_result; }

    // Records the answer before calling done(), because done() emits finished and the handler
    // connected in start() reads answered() and alertResult() at that moment. The guard keeps the
    // first answer if a second press arrives.
    void press(int index)
    {
        if (m_answered)
            return;
        m_answered = true;
        m_result.response = AlertFirstButtonReturn + index;
        m_result.accessoryText = m_field ? m_field->text() : QString();
        done(m_result.response);
    }

    // Escape and the close button: the "Cancel" button when there is one.
    void reject() override
    {
        // Without a Cancel button nothing happens: the base reject() is not called, so the dialog
        // stays open until a button is pressed or the sheet is ended.
        if (m_cancelIndex >= 0)
            press(m_cancelIndex);
    }

    // Closing without an answer (the application ends the sheet).
    void closeWithoutAnswer() { QDialog::done(0); }

private:
    QLineEdit *m_field = nullptr;
    int m_cancelIndex = -1;
    bool m_answered = false;
    AlertResult m_result;
};

struct WidgetAlertPresenter::Impl
{
    mutable QMutex mutex;
    // Open sheets; the pointer is null while the sheet waits to be shown on the GUI thread.
    QHash<SheetId, QPointer<AlertDialog>> sheets;

    // Builds and shows the dialog; must run on the GUI thread. The id has to be in the map
    // already, placed there by beginSheet, as its absence means the sheet was ended meanwhile.
    void start(SheetId id, const Alert &alert, QPointer<QWidget> window, bool hadWindow,
               SheetCompletion completion, const std::shared_ptr<Impl> &self)
    {
        {
            QMutexLocker lock(&mutex);
            if (!sheets.contains(id))
                return; // ended before it was shown
        }
        // The QPointer is null both when no window was given and when the window was deleted while
        // the call was queued; hadWindow tells the two apart.
        if (hadWindow && !window)
            qCDebug(lcUiAlert) << "sheet window went away; showing the alert on its own";
        QWidget *parent = window ? window->window() : nullptr;
        auto *dialog = new AlertDialog(alert, parent);
        dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
        // A weak pointer, so that an open dialog doesn't keep the Impl alive after its presenter
        // is gone.
        std::weak_ptr<Impl> weak = self;
        QObject::connect(dialog, &QDialog::finished, dialog, [weak, id, dialog, completion] {
            auto impl = weak.lock();
            bool mine = false;
            if (impl) {
                QMutexLocker lock(&impl->mutex);
                // Whoever removes the id owns the outcome. If endSheet or the presenter's
                // destructor took it first, remove() returns 0 and the completion is not called.
                mine = impl->sheets.remove(id) > 0;
            }
            dialog->deleteLater();
            // Runs after the lock is released, because the completion may call back into the
            // presenter and the mutex is not recursive.
            if (mine && dialog->answered() && completion)
                completion(dialog->alertResult());
        });
        // Covers a dialog deleted without finishing, for example along with its parent window. The
        // id is dropped so the sheet no longer counts as open, and the completion is not called.
        QObject::connect(dialog, &QObject::destroyed, [weak, id] {
            if (auto impl = weak.lock()) {
                QMutexLocker lock(&impl->mutex);
                impl->sheets.remove(id);
            }
        });
        {
            QMutexLocker lock(&mutex);
            sheets.insert(id, dialog);
        }
        if (parent) {
            parent->raise();
            dialog->open();
        } else {
            dialog->show();
            dialog->raise();
        }
    }
};

WidgetAlertPresenter::WidgetAlertPresenter() : d(std::make_shared<Impl>()) {}

// Emptying the map first also cancels sheets still queued: their start() finds the id gone and
// returns. Dialogs on screen are deleted without running their completions.
WidgetAlertPresenter::~WidgetAlertPresenter()
{
    QList<QPointer<AlertDialog>> open;
    {
        QMutexLocker lock(&d->mutex);
        open = d->sheets.values();
        d->sheets.clear();
    }
    for (const auto &dialog : open)
        if (dialog)
            dialog->deleteLater();
}

AlertResult WidgetAlertPresenter::runModal(const Alert &alert)
{
    if (!onGuiThread()) {
        AlertResult result;
        // Capturing by reference works because sync() holds this thread until the alert has been
        // answered on the GUI thread.
        core::DispatchQueue::main()->sync([&] { result = runModal(alert); });
        return result;
    }
    // Over the window the user is looking at (centred on it), still blocking the whole
    // application.
    // Without an active window (none has the focus yet) it goes over the application's main
    // window rather than the middle of the whole screen.
    QWidget *over = QApplication::activeWindow();
    if (!over) {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && qobject_cast<QMainWindow *>(w)) {
                over = w;
                break;
            }
        }
    }
    // On the heap: a window closed and deleted while the alert runs takes its children with it,
    // and a dialog on this stack would then be deleted a second time.
    QPointer<AlertDialog> dialog = new AlertDialog(alert, over ? over->window() : nullptr);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->exec();
    // Not answered when the dialog was torn down (its window went, or the application is
    // quitting).
    if (!dialog)
        return AlertResult{};
    const AlertResult result = dialog->answered() ? dialog->alertResult() : AlertResult{};
    delete dialog.data();
    return result;
}

SheetId WidgetAlertPresenter::beginSheet(const Alert &alert, QWidget *window,
                                         SheetCompletion completion)
{
    const SheetId id = g_nextSheet++;
    {
        QMutexLocker lock(&d->mutex);
        // The null entry reserves the id before start() runs, so isSheetOpen is true at once and
        // endSheet can cancel a sheet that isn't on screen yet.
        d->sheets.insert(id, nullptr);
    }
    auto run = [impl = d, id, alert, window = QPointer<QWidget>(window),
                hadWindow = window != nullptr, completion = std::move(completion)] {
        impl->start(id, alert, window, hadWindow, completion, impl);
    };
    if (onGuiThread())
        run();
    else
        core::MainQueue::async(std::move(run));
    return id;
}

void WidgetAlertPresenter::endSheet(SheetId sheet)
{
    // Taking the entry out before closing makes the finished handler see that the id is gone, so
    // it deletes the dialog without running the completion.
    auto run = [impl = d, sheet] {
        QPointer<AlertDialog> dialog;
        {
            QMutexLocker lock(&impl->mutex);
            dialog = impl->sheets.take(sheet);
        }
        if (dialog)
            dialog->closeWithoutAnswer();
    };
    if (onGuiThread()) {
        run();
    } else {
        // Forget it at once so that a sheet still waiting to be shown never appears.
        {
            QMutexLocker lock(&d->mutex);
            auto it = d->sheets.find(sheet);
            // A null entry has no dialog to close, so erasing it here is enough. A real dialog is
            // left in the map for the queued call, since widgets may only be touched on the GUI
            // thread.
            if (it != d->sheets.end() && it.value().isNull()) {
                d->sheets.erase(it);
                return;
            }
        }
        core::MainQueue::async(std::move(run));
    }
}

bool WidgetAlertPresenter::isSheetOpen(SheetId sheet) const
{
    QMutexLocker lock(&d->mutex);
    return d->sheets.contains(sheet);
}

// Null for an unknown id and also for a sheet that is still waiting to be shown, although
// isSheetOpen is true for the latter.
QWidget *WidgetAlertPresenter::sheetDialog(SheetId sheet) const
{
    QMutexLocker lock(&d->mutex);
    return d->sheets.value(sheet).data();
}

// ---------------------------------------------------------------------------------------------
// Scripted presenter

struct ScriptedAlertPresenter::Impl
{
    mutable QMutex mutex;
    QList<Record> records;
    QList<AlertResult> answers;
    QHash<SheetId, SheetCompletion> completions;
    int defaultResponse = AlertFirstButtonReturn;

    // The caller must hold the mutex and keep using the pointer under that lock, since it points
    // into the records list and a later append can move the elements.
    Record *openRecord(SheetId sheet)
    {
        for (Record &r : records)
            if (r.isSheet && r.sheet == sheet && !r.answer && !r.endedWithoutAnswer)
                return &r;
        return nullptr;
    }

    // Looks the record up again because the sheet may have been ended or cleared since the answer
    // was queued; such an answer is dropped. Marking the record answered under the lock means a
    // second delivery finds nothing open, so the completion runs at most once.
    void deliver(SheetId sheet, const AlertResult &result)
    {
        SheetCompletion completion;
        {
            QMutexLocker lock(&mutex);
            Record *r = openRecord(sheet);
            if (!r)
                return;
            r->answer = result;
            completion = completions.take(sheet);
        }
        if (completion)
            completion(result);
    }
};

ScriptedAlertPresenter::ScriptedAlertPresenter() : d(std::make_shared<Impl>()) {}
ScriptedAlertPresenter::~ScriptedAlertPresenter() = default;

void ScriptedAlertPresenter::addAnswer(int response, const QString &accessoryText)
{
    QMutexLocker lock(&d->mutex);
    d->answers.append(AlertResult{response, accessoryText});
}

int ScriptedAlertPresenter::pendingAnswers() const
{
    QMutexLocker lock(&d->mutex);
    return d->answers.size();
}

void ScriptedAlertPresenter::setDefaultModalResponse(int response)
{
    QMutexLocker lock(&d->mutex);
    d->defaultResponse = response;
}

int ScriptedAlertPresenter::defaultModalResponse() const
{
    QMutexLocker lock(&d->mutex);
    return d->defaultResponse;
}

QList<ScriptedAlertPresenter::Record> ScriptedAlertPresenter::records() const
{
    QMutexLocker lock(&d->mutex);
    return d->records;
}

int ScriptedAlertPresenter::count() const
{
    QMutexLocker lock(&d->mutex);
    return d->records.size();
}

ScriptedAlertPresenter::Record ScriptedAlertPresenter::last() const
{
    QMutexLocker lock(&d->mutex);
    return d->records.isEmpty() ? Record{} : d->records.constLast();
}

QList<SheetId> ScriptedAlertPresenter::openSheets() const
{
    QMutexLocker lock(&d->mutex);
    QList<SheetId> open;
    for (const Record &r : d->records)
        if (r.isSheet && !r.answer && !r.endedWithoutAnswer)
            open.append(r.sheet);
    return open;
}

// Returns whether the sheet was open when checked. On the GUI thread the completion has run by the
// time this returns; from another thread the answer is queued, and deliver() checks again.
bool ScriptedAlertPresenter::answerSheet(SheetId sheet, int response, const QString &accessoryText)
{
    {
        QMutexLocker lock(&d->mutex);
        if (!d->openRecord(sheet))
            return false;
    }
    const AlertResult result{response, accessoryText};
    if (onGuiThread())
        d->deliver(sheet, result);
    else
        core::MainQueue::async([impl = d, sheet, result] { impl->deliver(sheet, result); });
    return true;
}

// Sheets still open are forgotten without running their completions. The default modal response is
// kept.
void ScriptedAlertPresenter::clear()
{
    QMutexLocker lock(&d->mutex);
    d->records.clear();
    d->answers.clear();
    d->completions.clear();
}

// Returns without showing anything. Prepared answers are used up in the order they were added;
// once none are left, the default response is returned with the field's initial text, as if the
// user had not edited it.
AlertResult ScriptedAlertPresenter::runModal(const Alert &alert)
{
    QMutexLocker lock(&d->mutex);
    Record record;
    record.alert = alert;
    AlertResult result;
    if (!d->answers.isEmpty()) {
        result = d->answers.takeFirst();
    } else {
        result.response = d->defaultResponse;
        if (alert.accessoryTextField)
            result.accessoryText = alert.accessoryTextField->text;
    }
    // An alert without a text field can't return text, so any text in a prepared answer is
    // dropped.
    if (!alert.accessoryTextField)
        result.accessoryText.clear();
    record.answer = result;
    d->records.append(record);
    return result;
}

SheetId ScriptedAlertPresenter::beginSheet(const Alert &alert, QWidget *window,
                                           SheetCompletion completion)
{
    const SheetId id = g_nextSheet++;
    std::optional<AlertResult> scripted;
    {
        QMutexLocker lock(&d->mutex);
        Record record;
        record.sheet = id;
        record.alert = alert;
        record.isSheet = true;
        record.window = window;
        d->records.append(record);
        d->completions.insert(id, std::move(completion));
        // The default response applies to modal alerts alone. A sheet that finds no prepared
        // answer stays open until answerSheet or endSheet is called.
        if (!d->answers.isEmpty()) {
            scripted = d->answers.takeFirst();
            if (!alert.accessoryTextField)
                scripted->accessoryText.clear();
        }
    }
    // Sent through the main queue to reach the completion on the GUI thread. If endSheet gets
    // there first, the prepared answer is already used up and is simply lost.
    if (scripted)
        core::MainQueue::async([impl = d, id, result = *scripted] { impl->deliver(id, result); });
    return id;
}

void ScriptedAlertPresenter::endSheet(SheetId sheet)
{
    QMutexLocker lock(&d->mutex);
    if (Record *r = d->openRecord(sheet)) {
        // The record stays in the list, marked as ended, so records() still shows that the sheet
        // was presented.
        r->endedWithoutAnswer = true;
        d->completions.remove(sheet);
    }
}

bool ScriptedAlertPresenter::isSheetOpen(SheetId sheet) const
{
    QMutexLocker lock(&d->mutex);
    return d->openRecord(sheet) != nullptr;
}

// ---------------------------------------------------------------------------------------------
// The process-wide presenter

namespace {
QMutex g_currentMutex;
std::shared_ptr<AlertPresenter> g_current;
} // namespace

AlertPresenter::~AlertPresenter() = default;

// Creates the widget presenter on first use, and again after setCurrent(nullptr). Returning a
// shared pointer keeps the presenter alive through a call even if another thread replaces it
// meanwhile.
std::shared_ptr<AlertPresenter> AlertPresenter::current()
{
    QMutexLocker lock(&g_currentMutex);
    if (!g_current)
        g_current = std::make_shared<WidgetAlertPresenter>();
    return g_current;
}

void AlertPresenter::setCurrent(std::shared_ptr<AlertPresenter> presenter)
{
    QMutexLocker lock(&g_currentMutex);
    g_current = std::move(presenter);
}

AlertResult runModal(const Alert &alert)
{
    return AlertPresenter::current()->runModal(alert);
}

SheetId beginSheet(const Alert &alert, QWidget *window, SheetCompletion completion)
{
    return AlertPresenter::current()->beginSheet(alert, window, std::move(completion));
}

// Goes to the presenter that is current now, which need not be the one that opened the sheet; both
// presenters here ignore an id they don't hold.
void endSheet(SheetId sheet)
{
    AlertPresenter::current()->endSheet(sheet);
}

} // namespace ui
