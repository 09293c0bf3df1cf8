#include "Shell/KwTavloWindowedSubViewController.h"
#include "ui/WindowFlip.h"
#include <algorithm>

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

void KwTavloWindowedSubViewController::dropGoneFlips()
{
    m_flips.removeIf([](const Flip &flip) { return flip.to.isNull(); });
}

bool KwTavloWindowedSubViewController::isFlipPending() const
{
    for (const Flip &flip : m_flips)
        if (flip.to)
            return true;
    return false;
}

void KwTavloWindowedSubViewController::flipFromWindow(QWidget *from, QWidget *to)
{
    dropGoneFlips();
    QWidget *origin = from ? from->window() : nullptr;
    QWidget *target = to ? to->window() : nullptr;
    // The origin was flipped away to a window that still shows: that one is replaced.
    for (bool moved = true; moved && origin && !origin->isVisible();) {
        moved = false;
        for (auto it = m_flips.crbegin(); it != m_flips.crend(); ++it) {
            if (it->from == origin && it->to && it->to->isVisible() && it->to != target) {
                origin = it->to;
                moved = true;
                break;
            }
        }
    }
    if (target) {
        m_flips.removeIf([target](const Flip &flip) { return flip.to == target; });
        m_flips.append(Flip{origin, target});
    }
    ui::flipWindow(origin, target);
}

void KwTavloWindowedSubViewController::flipBack(QWidget *window)
{
    dropGoneFlips();
    QWidget *target = window ? window->window() : nullptr;
    if (!target)
        return;
    const auto found = std::find_if(m_flips.cbegin(), m_flips.cend(), [target](const Flip &flip) { return flip.to == target; });
    if (found == m_flips.cend())
        return;
    const QPointer<QWidget> origin = found->from;
    m_flips.erase(found);
    // Windows that replaced this one return to its origin instead.
    for (Flip &flip : m_flips)
        if (flip.from == target)
            flip.from = origin;
    if (origin && target->isVisible())
        ui::flipWindow(target, origin);
}

void KwTavloWindowedSubViewController::flipBack()
{
    dropGoneFlips();
    if (!m_flips.isEmpty())
        flipBack(m_flips.constLast().to);
}
