#include "Shell/KwTavloWindowedSubViewController.h"
#include "ui/WindowFlip.h"

KwTavloWindowedSubViewController::KwTavloWindowedSubViewController(const QString &nibName, QWidget *parent)
    : QWidget(parent), m_nibName(nibName)
{
    setObjectName(nibName);
}

KwTavloWindowedSubViewController::KwTavloWindowedSubViewController(
    const QString &nibName, QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate)
    : KwTavloWindowedSubViewController(nibName)
{
    setDelegate(delegateObject, delegate);
}

KwTavloWindowedSubViewController::~KwTavloWindowedSubViewController() = default;

KwTavloWindowedCustomViewControllerDelegate *KwTavloWindowedSubViewController::delegate() const
{
    return m_delegateObject ? m_delegate : nullptr;
}

void KwTavloWindowedSubViewController::setDelegate(QObject *object,
                                                   KwTavloWindowedCustomViewControllerDelegate *delegate)
{
    m_delegateObject = object;
    m_delegate = object ? delegate : nullptr;
}

void KwTavloWindowedSubViewController::flipFromWindow(QWidget *from, QWidget *to)
{
    m_flipFrom = from ? from->window() : nullptr;
    m_flipTo = to ? to->window() : nullptr;
    ui::flipWindow(from, to);
}

void KwTavloWindowedSubViewController::flipBack()
{
    if (!m_flipTo)
        return;
    QWidget *to = m_flipTo;
    QWidget *from = m_flipFrom;
    m_flipTo.clear();
    m_flipFrom.clear();
    if (from)
        ui::flipWindow(to, from);
}
