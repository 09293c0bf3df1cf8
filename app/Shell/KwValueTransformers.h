#pragma once
// Small view helpers: seconds as "hh:mm:ss", a value as an integer, and a progress bar that
// draws nothing until there is progress.
#include <QProgressBar>
#include <QString>
#include <QVariant>

class KwTimeValueTransformer
{
public:
    static QString transformedValue(const QVariant &seconds);
};

class KwEnumToNSNumberTransformer
{
public:
    // An invalid value stays invalid; anything else becomes its int value.
    static QVariant transformedValue(const QVariant &value);
};

class KwProgressIndicator : public QProgressBar
{
    Q_OBJECT
public:
    explicit KwProgressIndicator(QWidget *parent = nullptr);
    double doubleValue() const { return m_doubleValue; }
    void setDoubleValue(double value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double m_doubleValue = 0;
};
