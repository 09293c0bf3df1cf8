/*
 * Makes a widget the end point for mouse and keyboard input: mouse events are accepted and
 * dropped, while a key press is copied into a value and posted through the notification centre.
 * Observers get that copy rather than the Qt event, which lives just as long as its delivery.
 */
#include "RemotePad/KwEatEventView.h"
#include "core/NotificationCenter.h"
#include <QKeyEvent>
#include <QMouseEvent>

namespace {

bool isModifierOnly(int key)
{
    switch (key) {
    case Qt::Key_Shift: case Qt::Key_Control: case Qt::Key_Meta: case Qt::Key_Alt: case Qt::Key_AltGr:
    case Qt::Key_CapsLock: case Qt::Key_NumLock: case Qt::Key_ScrollLock: case Qt::Key_Super_L:
    case Qt::Key_Super_R: case Qt::Key_Hyper_L: case Qt::Key_Hyper_R:
        return true;
    default:
        return false;
    }
}

} // namespace

KwEatEventView::KwEatEventView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("KwEatEventView"));
    setFocusPolicy(Qt::StrongFocus);
    // Compression could merge fast typing into one event with several characters, and the pad
    // sends just the first character of a text.
    setAttribute(Qt::WA_KeyCompression, false);
}

void KwEatEventView::mousePressEvent(QMouseEvent *event) { event->accept(); }
void KwEatEventView::mouseReleaseEvent(QMouseEvent *event) { event->accept(); }
void KwEatEventView::mouseMoveEvent(QMouseEvent *event) { event->accept(); }
void KwEatEventView::mouseDoubleClickEvent(QMouseEvent *event) { event->accept(); }

bool KwEatEventView::focusNextPrevChild(bool)
{
    return false; // Tab is a key like any other here
}

void KwEatEventView::keyPressEvent(QKeyEvent *event)
{
    // Accepted before the modifier check, so a bare Shift does not travel on to the parent widget
    // either.
    event->accept();
    if (isModifierOnly(event->key()))
        return;
    remotepad::KeyEvent key;
    key.key = event->key();
    key.text = event->text();
    key.modifiers = event->modifiers();
    key.autoRepeat = event->isAutoRepeat();
    QVariantMap info;
    info.insert(kKwEatEventViewEventKey, QVariant::fromValue(key));
    info.insert(kKwEatEventView, QVariant::fromValue(static_cast<QObject *>(this)));
    core::NotificationCenter::defaultCenter().post(kKwEatEventViewReceivingEventNotification, this, info);
}
