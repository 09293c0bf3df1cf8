#pragma once
// A heads-up overlay: a dark rounded panel with a line of text (and optionally a busy
// indicator) shown over a window, as the main window's indicator texts and the progress of
// long operations use it.
//
// One process-wide instance (`sharedInstance()`) serves short-lived messages such as
// "Connecting"; windows and operations that need their own overlay make plain ones.
//
// Over a window the overlay is a child of that window, centred in it and kept centred when
// the window is resized. Without a window it uses the application's active window, and when
// there is none it shows as a frameless window of its own, centred on the primary screen.
//
// Every mutating call may come from any thread; work is moved to the main queue (in call
// order). Getters and view() are for the GUI thread. Delayed hiding runs on the process clock
// (core::DispatchQueue::main()->after), so tests drive it with a ManualClock.
#include "core/Dispatch.h"
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

class QWidget;

namespace ui {

class HUD : public QObject
{
    Q_OBJECT
public:
    enum class Mode {
        Text,          // text only
        Indeterminate, // busy indicator above the text
    };

    static constexpr QSize defaultSize() { return QSize(240, 120); }

    static HUD &sharedInstance();
    explicit HUD(QObject *parent = nullptr);
    ~HUD() override;

    // Shows the overlay over `window` (its top-level window) with the text. A HUD that is
    // already showing moves to the new window and takes the new text and mode. Showing
    // cancels a pending dismissAfter().
    void show(const QString &text, QWidget *window = nullptr, Mode mode = Mode::Text);
    // Replaces the text; a hidden HUD keeps it for its next show().
    void setText(const QString &text);
    void setSize(const QSize &size);
    void dismiss();
    // Hides the overlay `delay` from now unless it is shown again or dismissed before then.
    void dismissAfter(core::Duration delay);

    QString text() const;
    Mode mode() const;
    QSize size() const;
    bool isShowing() const;
    // The window the overlay is shown over (null when it is shown on its own or hidden).
    QWidget *window() const;
    // The overlay panel (null until first shown). Its children are named "hudText" and
    // "hudBusyIndicator".
    QWidget *view() const;

signals:
    void shown();
    void dismissed();

private:
    void showNow(const QString &text, QWidget *window, Mode mode);
    void setTextNow(const QString &text);
    void setSizeNow(const QSize &size);
    void dismissNow();
    void place();
    bool eventFilter(QObject *watched, QEvent *event) override;
    template<typename F> void onMain(F &&f);

    QPointer<QWidget> m_view;
    QPointer<QWidget> m_window;
    QString m_text;
    Mode m_mode = Mode::Text;
    QSize m_size = defaultSize();
    bool m_showing = false;
    quint64 m_generation = 0; // bumped by show and dismiss; a delayed hide checks it
};

} // namespace ui
