#pragma once
// A view that swallows the mouse (presses, releases and drags do nothing) and turns every key
// press into the notification kKwEatEventViewReceivingEventNotification on the default centre,
// with the view as object and the user info {kKwEatEventViewEventKey: the key event as a
// remotepad::KeyEvent, kKwEatEventView: the view as QObject *}. It takes the keyboard focus,
// Tab included. Presses of modifier keys alone (Shift, Control, ...) are not key presses of
// their own and post nothing.
#include <QMetaType>
#include <QString>
#include <QWidget>

inline const QString kKwEatEventViewReceivingEventNotification =
    QStringLiteral("kKwEatEventViewReceivingEventNotification");
inline const QString kKwEatEventViewEventKey = QStringLiteral("kKwEatEventViewEventKey");
inline const QString kKwEatEventView = QStringLiteral("kKwEatEventView");

namespace remotepad {

// One key press as the view saw it.
struct KeyEvent
{
    int key = 0;                       // Qt::Key
    QString text;                      // the characters it typed; empty for a dead key
    Qt::KeyboardModifiers modifiers;
    bool autoRepeat = false;
};

} // namespace remotepad

Q_DECLARE_METATYPE(remotepad::KeyEvent)

class KwEatEventView : public QWidget
{
    Q_OBJECT
public:
    explicit KwEatEventView(QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;
};
