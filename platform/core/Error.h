#pragma once
// Error values: a text domain, a numeric code, a description and user info. No exception
// crosses a library boundary; failures travel as Error or std::optional.
#include <QString>
#include <QVariantMap>
#include <optional>

QT_BEGIN_NAMESPACE
class QDebug;
QT_END_NAMESPACE

namespace core {

struct Error
{
    QString domain;
    qint64 code = 0;
    QString description;
    QVariantMap userInfo;

    Error() = default;
    Error(QString d, qint64 c, QString desc = {}, QVariantMap info = {})
        : domain(std::move(d)), code(c), description(std::move(desc)), userInfo(std::move(info)) {}
    bool operator==(const Error &o) const { return domain == o.domain && code == o.code; }
    QString toString() const; // "domain(code): description", or "domain(code)" without one
};

QDebug operator<<(QDebug debug, const Error &error);

using OptionalError = std::optional<Error>;

} // namespace core
