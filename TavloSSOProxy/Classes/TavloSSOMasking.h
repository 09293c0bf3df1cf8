#pragma once
// Keeps secrets out of log lines.
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace tavlo::sso {

inline const QString kMask = QStringLiteral("<masked>");

// `text` with every occurrence of each secret (as is, percent-encoded, and as a URL query shows
// it) replaced by the mask.
QString maskedText(const QString &text, const QStringList &secrets);
// Compact JSON text of `object` with every "token" member (at any depth) masked, and the
// secrets masked wherever else they appear.
QString maskedJSONText(const QJsonObject &object, const QStringList &secrets = {});

} // namespace tavlo::sso
