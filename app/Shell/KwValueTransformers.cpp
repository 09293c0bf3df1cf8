/*
 * Formats seconds as a clock text, reduces a variant to an int and drives a progress bar that
 * counts in thousandths.
 */
#include "Shell/KwValueTransformers.h"
#include <cmath>

QString KwTimeValueTransformer::transformedValue(const QVariant &seconds)
{
    const qint64 s = seconds.toLongLong();
    // Hours do not wrap at a day: 3725 gives 01:02:05 and 90000 gives 25:00:00.
    return QString::asprintf("%02lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
}

QVariant KwEnumToNSNumberTransformer::transformedValue(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return {};
    return QVariant(value.toInt());
}

KwProgressIndicator::KwProgressIndicator(QWidget *parent) : QProgressBar(parent)
{
    setRange(0, 1000);
    setTextVisible(false);
}

void KwProgressIndicator::setDoubleValue(double value)
{
    m_doubleValue = value;
    // Clamped before scaling, so 0.4567 becomes 457 and 1.5 becomes 1000.
    setValue(int(std::lround(qBound(0.0, value, 1.0) * 1000)));
    update();
}

void KwProgressIndicator::paintEvent(QPaintEvent *event)
{
    if (m_doubleValue <= 0)
        return;
    QProgressBar::paintEvent(event);
}
