#pragma once
// Value handling behind UserDefaults: the normal form of stored values, their comparison, the
// typed readers and the tagged JSON encoding of the defaults file.
//
// File format: one JSON object, key -> value. bool, string, array and integers up to 2^53 are
// plain JSON; the types JSON lacks are tagged objects {"$type": ..., "value": ...}:
//   "integer"    (a larger integer, as decimal text), "double" (always tagged, so 2.0 stays a
//   double; "nan", "inf", "-inf" as text), "data" (base64), "date" (ISO-8601 UTC with ms),
//   "dictionary" (a dictionary that itself holds a "$type" key).
// Any other JSON object is a dictionary.
#include <QJsonObject>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace core::defaultscoding {

// The stored form: bool, qint64, double, QString, QByteArray, QDateTime (UTC), QVariantList,
// QVariantMap (nested values likewise); an invalid QVariant for null. Other numeric types,
// string lists, hashes and JSON values are converted; unsupported types give nullopt.
std::optional<QVariant> normalize(const QVariant &value);

// Equal in type and value (nested containers compared deeply, NaN equal to NaN).
bool sameValue(const QVariant &a, const QVariant &b);

bool toBool(const QVariant &v);
qint64 toInteger(const QVariant &v);
double toDouble(const QVariant &v);
QString toString(const QVariant &v);

QJsonObject encodeFile(const QVariantMap &values);
// Decodes every entry it can into `values`; the keys it cannot decode go to `badKeys`.
void decodeFile(const QJsonObject &object, QVariantMap &values, QStringList &badKeys);

} // namespace core::defaultscoding
