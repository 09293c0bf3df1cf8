/*
 * Moves values between three shapes: an arbitrary QVariant, a small set of normal types, and JSON.
 * normalize() comes first, because encodeFile() and its helper encodeValue() write only the normal
 * types properly, and sameValue() and the typed readers switch on the same set. decodeFile() goes
 * the other way and rebuilds normal types from plain or tagged JSON. Containers are handled by
 * recursion, and one bad member spoils the whole value around it. The functions share no mutable
 * state, only constants.
 */
#include "core/UserDefaultsCoding.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>
#include <QUrl>

#include <cmath>
#include <limits>

namespace core::defaultscoding {

namespace {

const QString kType = QStringLiteral("$type");
const QString kValue = QStringLiteral("value");
// 2^53 is 9007199254740992. Up to that magnitude every integer has an exact double; the next one,
// 9007199254740993, would be rounded. encodeValue() and decodeValue() must use the same limit, or
// integers near it would come back with another type.
constexpr qint64 kMaxExactInJson = qint64(1) << 53;

QJsonObject tagged(const QString &type, const QJsonValue &value)
{
    return QJsonObject{{kType, type}, {kValue, value}};
}

// One unsupported item refuses the whole list, so a caller never gets a list with items silently
// dropped.
std::optional<QVariant> normalizeList(const QVariantList &list)
{
    QVariantList out;
    out.reserve(list.size());
    for (const QVariant &item : list) {
        // A null item keeps its place as an invalid QVariant, so the positions of the items after
        // it do not shift.
        if (!item.isValid()) {
            out.append(QVariant());
            continue;
        }
        auto n = normalize(item);
        if (!n)
            return std::nullopt;
        out.append(*n);
    }
    return QVariant(out);
}

// A template, so that QVariantMap and QVariantHash share one loop. The result is a QVariantMap
// either way, which sorts the keys; sameValue() relies on that order.
template <typename Map>
std::optional<QVariant> normalizeMap(const Map &map)
{
    QVariantMap out;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (!it.value().isValid()) {
            out.insert(it.key(), QVariant());
            continue;
        }
        auto n = normalize(it.value());
        if (!n)
            return std::nullopt;
        out.insert(it.key(), *n);
    }
    return QVariant(out);
}

// Expects normalized input: a type outside the cases, such as a plain int, would end in the
// default branch and be written as null.
QJsonValue encodeValue(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong: {
        const qint64 i = v.toLongLong();
        // Both ends of the range are included. 9007199254740993 falls outside and is written as
        // the text "9007199254740993" under the "integer" tag, which keeps its last digit.
        if (i >= -kMaxExactInJson && i <= kMaxExactInJson)
            return QJsonValue(double(i));
        return tagged(QStringLiteral("integer"), QString::number(i));
    }
    case QMetaType::Double: {
        const double d = v.toDouble();
        // JSON numbers cannot express NaN or infinity, so these three go out as text that
        // decodeTagged() matches word for word.
        if (std::isnan(d))
            return tagged(QStringLiteral("double"), QStringLiteral("nan"));
        if (std::isinf(d))
            return tagged(QStringLiteral("double"),
                          d > 0 ? QStringLiteral("inf") : QStringLiteral("-inf"));
        // Without the tag, 2.0 would be read back by decodeValue() as the integer 2.
        return tagged(QStringLiteral("double"), d);
    }
    case QMetaType::QString:
        return v.toString();
    case QMetaType::QByteArray:
        return tagged(QStringLiteral("data"), QString::fromLatin1(v.toByteArray().toBase64()));
    case QMetaType::QDateTime: {
        const QDateTime dt = v.toDateTime();
        // An invalid date is written as empty text, which decodeTagged() turns back into an
        // invalid QDateTime instead of failing.
        return tagged(QStringLiteral("date"),
                      dt.isValid() ? dt.toUTC().toString(Qt::ISODateWithMs) : QString());
    }
    case QMetaType::QVariantList: {
        QJsonArray array;
        for (const QVariant &item : v.toList())
            array.append(encodeValue(item));
        return array;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap map = v.toMap();
        QJsonObject object;
        for (auto it = map.constBegin(); it != map.constEnd(); ++it)
            object.insert(it.key(), encodeValue(it.value()));
        // A dictionary with its own "$type" member would be mistaken for a tagged value. {"$type":
        // "x"} therefore becomes {"$type": "dictionary", "value": {"$type": "x"}}, and the reader
        // takes the inner object as plain members.
        if (object.contains(kType))
            return tagged(QStringLiteral("dictionary"), object);
        return object;
    }
    default:
        // Reached by null items inside lists and maps; encodeFile() leaves out null values at the
        // top level.
        return QJsonValue(QJsonValue::Null);
    }
}

// Declared ahead because decoding is mutually recursive: members and tagged dictionaries lead back
// here.
std::optional<QVariant> decodeValue(const QJsonValue &j);

// Does not look for a tag on the object itself, which is what lets a wrapped dictionary keep its
// "$type" member. The members go through decodeValue(), so tags below this level still count.
std::optional<QVariant> decodeObjectMembers(const QJsonObject &object)
{
    QVariantMap map;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        auto v = decodeValue(it.value());
        if (!v)
            return std::nullopt;
        map.insert(it.key(), *v);
    }
    return QVariant(map);
}

// An unknown tag or a value of the wrong kind gives nullopt, and decodeFile() then reports the key
// instead of storing a guess.
std::optional<QVariant> decodeTagged(const QString &type, const QJsonValue &value)
{
    if (type == QLatin1String("integer")) {
        bool ok = false;
        // toString() yields an empty string for a JSON value that is not text, so a tagged integer
        // given as a bare number fails the parse and is refused.
        const qint64 i = value.toString().toLongLong(&ok);
        return ok ? std::optional<QVariant>(QVariant(i)) : std::nullopt;
    }
    if (type == QLatin1String("double")) {
        // The tag decides the type here: a bare 2 becomes the double 2.0, not an integer.
        if (value.isDouble())
            return QVariant(value.toDouble());
        const QString s = value.toString();
        if (s == QLatin1String("nan"))
            return QVariant(std::numeric_limits<double>::quiet_NaN());
        if (s == QLatin1String("inf"))
            return QVariant(std::numeric_limits<double>::infinity());
        if (s == QLatin1String("-inf"))
            return QVariant(-std::numeric_limits<double>::infinity());
        return std::nullopt;
    }
    if (type == QLatin1String("data")) {
        if (!value.isString())
            return std::nullopt;
        // By default Qt skips characters that are not base64 and would return altered bytes;
        // aborting makes a damaged entry count as undecodable.
        auto result = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
        if (!result)
            return std::nullopt;
        return QVariant(*result);
    }
    if (type == QLatin1String("date")) {
        if (!value.isString())
            return std::nullopt;
        const QString s = value.toString();
        if (s.isEmpty())
            return QVariant(QDateTime());
        const QDateTime dt = QDateTime::fromString(s, Qt::ISODateWithMs);
        if (!dt.isValid())
            return std::nullopt;
        // Text with another offset is brought to UTC, so 02:00 at +02:00 becomes 00:00 UTC and the
        // normal form holds.
        return QVariant(dt.toUTC());
    }
    if (type == QLatin1String("dictionary")) {
        if (!value.isObject())
            return std::nullopt;
        return decodeObjectMembers(value.toObject());
    }
    return std::nullopt;
}

std::optional<QVariant> decodeValue(const QJsonValue &j)
{
    switch (j.type()) {
    case QJsonValue::Null:
        return QVariant();
    case QJsonValue::Bool:
        return QVariant(j.toBool());
    case QJsonValue::Double: {
        const double d = j.toDouble();
        // 3 becomes a qint64, while 2.5 stays a double, and so does 1e300, which is whole but too
        // large. The magnitude test also keeps the cast inside the qint64 range, outside which it
        // would be undefined.
        if (std::floor(d) == d && std::fabs(d) <= double(kMaxExactInJson))
            return QVariant(qint64(d));
        return QVariant(d); // an untagged fraction, as a hand-edited file may hold
    }
    case QJsonValue::String:
        return QVariant(j.toString());
    case QJsonValue::Array: {
        QVariantList list;
        for (const QJsonValue &item : j.toArray()) {
            auto v = decodeValue(item);
            if (!v)
                return std::nullopt;
            list.append(*v);
        }
        return QVariant(list);
    }
    case QJsonValue::Object: {
        const QJsonObject object = j.toObject();
        const QJsonValue type = object.value(kType);
        // Only a text "$type" marks a tagged value; an object whose "$type" is a number, say, is
        // read as a dictionary.
        if (type.isString())
            return decodeTagged(type.toString(), object.value(kValue));
        return decodeObjectMembers(object);
    }
    case QJsonValue::Undefined:
        break;
    }
    return std::nullopt;
}

} // namespace

// Two results must be kept apart: an invalid QVariant means null, which a container may hold,
// while nullopt means the type cannot be stored at all. Applying it again to its own result
// changes nothing.
std::optional<QVariant> normalize(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
        return QVariant();
    case QMetaType::Bool:
        return QVariant(value.toBool());
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Char:
        return QVariant(value.toLongLong());
    case QMetaType::ULongLong: {
        const qulonglong u = value.toULongLong();
        // 2^63 - 1 is the last value kept as an integer. From 2^63 on the value turns into a
        // double, so large values may lose low digits but do not wrap to negative numbers.
        if (u <= qulonglong(std::numeric_limits<qint64>::max()))
            return QVariant(qint64(u));
        return QVariant(double(u));
    }
    case QMetaType::Double:
    case QMetaType::Float:
        return QVariant(value.toDouble());
    case QMetaType::QString:
        return QVariant(value.toString());
    case QMetaType::QChar:
        return QVariant(QString(value.toChar()));
    case QMetaType::QUrl:
        return QVariant(value.toUrl().toString());
    case QMetaType::QByteArray:
        return QVariant(value.toByteArray());
    case QMetaType::QDateTime: {
        const QDateTime dt = value.toDateTime();
        // The result is a valid QVariant that holds an invalid date, which is not the same as
        // null.
        return QVariant(dt.isValid() ? dt.toUTC() : QDateTime());
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList:
    case QMetaType::QByteArrayList:
        return normalizeList(value.toList());
    case QMetaType::QVariantMap:
        return normalizeMap(value.toMap());
    case QMetaType::QVariantHash:
        return normalizeMap(value.toHash());
    case QMetaType::QJsonValue:
    case QMetaType::QJsonObject:
    case QMetaType::QJsonArray:
    case QMetaType::QJsonDocument: {
        QVariant plain;
        if (value.typeId() == QMetaType::QJsonValue)
            plain = value.toJsonValue().toVariant();
        else if (value.typeId() == QMetaType::QJsonObject)
            plain = value.toJsonObject().toVariantMap();
        else if (value.typeId() == QMetaType::QJsonArray)
            plain = value.toJsonArray().toVariantList();
        else
            plain = value.toJsonDocument().toVariant();
        // The second pass brings the plain members to normal form, and a JSON null arrives as
        // nullptr and becomes an invalid QVariant. The recursion ends because toVariant() and its
        // relatives leave no JSON types behind.
        return normalize(plain);
    }
    default:
        return std::nullopt;
    }
}

bool sameValue(const QVariant &a, const QVariant &b)
{
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    // Needed because QVariant's own comparison converts between numeric types: it would call the
    // integer 1 and the double 1.0 equal, though they are stored differently.
    if (a.typeId() != b.typeId())
        return false;
    switch (a.typeId()) {
    case QMetaType::Double: {
        const double x = a.toDouble(), y = b.toDouble();
        // NaN is not equal to itself under ==, so without the second test an unchanged NaN would
        // look like a change.
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    case QMetaType::QDateTime: {
        const QDateTime x = a.toDateTime(), y = b.toDateTime();
        return x.isValid() == y.isValid() && (!x.isValid() || x == y);
    }
    case QMetaType::QVariantList: {
        const QVariantList x = a.toList(), y = b.toList();
        if (x.size() != y.size())
            return false;
        for (qsizetype i = 0; i < x.size(); ++i) {
            if (!sameValue(x.at(i), y.at(i)))
                return false;
        }
        return true;
    }
    case QMetaType::QVariantMap: {
        const QVariantMap x = a.toMap(), y = b.toMap();
        if (x.size() != y.size())
            return false;
        // Both maps are sorted by key, so equal maps can be walked in step. The size check above
        // keeps jt from running past its end.
        for (auto it = x.constBegin(), jt = y.constBegin(); it != x.constEnd(); ++it, ++jt) {
            if (it.key() != jt.key() || !sameValue(it.value(), jt.value()))
                return false;
        }
        return true;
    }
    default:
        return a == b;
    }
}

// Text counts as true when it starts with y or t in either case, as "Yes" and "true" do, or when
// toInteger() finds a nonzero number in it: "2" is true, "no" is false. Dates, bytes and
// containers are false.
bool toBool(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool();
    case QMetaType::LongLong:
        return v.toLongLong() != 0;
    case QMetaType::Double:
        return v.toDouble() != 0.0;
    case QMetaType::QString: {
        const QString s = v.toString().trimmed().toLower();
        if (s.startsWith(QLatin1Char('y')) || s.startsWith(QLatin1Char('t')))
            return true;
        return toInteger(v) != 0;
    }
    default:
        return false;
    }
}

qint64 toInteger(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    case QMetaType::LongLong:
        return v.toLongLong();
    case QMetaType::Double: {
        const double d = v.toDouble();
        if (std::isnan(d))
            return 0;
        // This literal is 2^63, one above the largest qint64, which a double cannot hold exactly.
        // Values at or beyond the limits are clamped because casting them would be undefined; the
        // rest are cut toward zero, so -2.9 gives -2.
        if (d >= 9.2233720368547758e18)
            return std::numeric_limits<qint64>::max();
        if (d <= -9.2233720368547758e18)
            return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    case QMetaType::QString: {
        const QString s = v.toString().trimmed();
        bool ok = false;
        const qint64 i = s.toLongLong(&ok);
        if (ok)
            return i;
        // Text that is no plain integer gets a second try as a double: "3.7" gives 3 and "1e3"
        // gives 1000. "9999999999999999999" overflows the first parse and ends up clamped to the
        // largest qint64.
        const double d = s.toDouble(&ok);
        return ok ? toInteger(QVariant(d)) : 0;
    }
    default:
        return 0;
    }
}

// Integers beyond 2^53 may be rounded here. Text is parsed by C locale rules, so "3,5" does not
// parse and gives 0.
double toDouble(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? 1.0 : 0.0;
    case QMetaType::LongLong:
        return double(v.toLongLong());
    case QMetaType::Double:
        return v.toDouble();
    case QMetaType::QString: {
        bool ok = false;
        const double d = v.toString().trimmed().toDouble(&ok);
        return ok ? d : 0.0;
    }
    default:
        return 0.0;
    }
}

// Bytes, dates and containers give a null string. Booleans become "1" or "0", which toBool() and
// toInteger() read back correctly.
QString toString(const QVariant &v)
{
    switch (v.typeId()) {
    case QMetaType::QString:
        return v.toString();
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::LongLong:
        return QString::number(v.toLongLong());
    case QMetaType::Double:
        // Uses the fewest digits that still read back as the same double, so 0.1 gives "0.1".
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
        return QString();
    }
}

// The top level is never wrapped or read as a tag, so even a key named "$type" is an ordinary
// entry here.
QJsonObject encodeFile(const QVariantMap &values)
{
    QJsonObject object;
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        if (it.value().isValid())
            object.insert(it.key(), encodeValue(it.value()));
    }
    return object;
}

void decodeFile(const QJsonObject &object, QVariantMap &values, QStringList &badKeys)
{
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        auto v = decodeValue(it.value());
        // A bad entry does not stop the loop. A null entry goes neither to the values nor to the
        // bad keys, so it simply counts as absent.
        if (!v)
            badKeys.append(it.key());
        else if (v->isValid())
            values.insert(it.key(), *v);
    }
}

} // namespace core::defaultscoding
