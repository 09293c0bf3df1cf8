/*
 * Builds portal items and puts them in the order of a position table. Sorting reads each item's
 * position once from its bitmask, sorts item and position together, and then runs the state-update
 * blocks on the sorted result. A table entry that cannot be read as a whole number counts the same
 * as a missing one, so a bad table moves items to the end but does not lose them.
 */
#include "KwPortalCellData/KwCellDataHelper.h"
#include <algorithm>
#include <limits>
#include <optional>

namespace {

std::optional<qint64> positionOf(const QVariantMap &order, const QString &bitmask)
{
    const auto it = order.constFind(bitmask);
    if (it == order.constEnd())
        return std::nullopt;
    const QVariant &v = it.value();
    bool ok = false;
    qint64 n = 0;
    // The switch is on the stored type because QVariant would also convert others: a bool true
    // would become position 1 instead of having none.
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        n = v.toLongLong(&ok);
        break;
    case QMetaType::ULongLong: {
        const qulonglong u = v.toULongLong(&ok);
        // The limit is checked on the unsigned value; a larger one would turn negative in the cast
        // and sort first.
        ok = ok && u <= qulonglong(std::numeric_limits<qint64>::max());
        n = qint64(u);
        break;
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble(&ok);
        // Only whole numbers that fit: anything else has no position.
        ok = ok && d == double(qint64(d)) && d > -9.2e18 && d < 9.2e18;
        n = ok ? qint64(d) : 0;
        break;
    }
    case QMetaType::QString:
        // Surrounding spaces are accepted, so " 30 " gives 30, while "2.5" and an empty text fail.
        n = v.toString().trimmed().toLongLong(&ok);
        break;
    default:
        ok = false;
    }
    if (!ok)
        return std::nullopt;
    return n;
}

} // namespace

KwPortalCellDataPtr KwCellDataHelper::createService(const QString &bitmask, const QString &iconName,
                                                    const QString &disabledIconName, const QString &noticedIconName,
                                                    const QString &displayName, bool enabled, const QString &colorHex,
                                                    KwPortalCellData::Block executionBlock,
                                                    KwPortalCellData::StateUpdateBlock stateUpdateBlock)
{
    // The hover colour has no parameter here and stays empty, as in a newly created item.
    KwPortalCellDataPtr item = KwPortalCellData::create();
    item->bitmask = bitmask;
    item->enabledIconName = iconName;
    item->disabledIconName = disabledIconName;
    item->noticedIconName = noticedIconName;
    item->labelString = displayName;
    item->enabled = enabled;
    item->colorHexString = colorHex;
    item->block = std::move(executionBlock);
    item->stateUpdateBlock = std::move(stateUpdateBlock);
    return item;
}

QList<KwPortalCellDataPtr> KwCellDataHelper::sortedCellDataArray(const QList<KwPortalCellDataPtr> &items,
                                                                 const QVariantMap &orderDictionary)
{
    struct Entry
    {
        KwPortalCellDataPtr item;
        std::optional<qint64> position;
    };
    QList<Entry> entries;
    entries.reserve(items.size());
    for (const KwPortalCellDataPtr &item : items) {
        if (item)
            entries.append({item, positionOf(orderDictionary, item->bitmask)});
    }
    // Numbered entries come before unnumbered ones, and two unnumbered entries compare as equal,
    // so the stable sort leaves them as given: positions 101, none, 99 become 99, 101, none.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        if (a.position.has_value() != b.position.has_value())
            return a.position.has_value();
        return a.position.has_value() && *a.position < *b.position;
    });
    QList<KwPortalCellDataPtr> out;
    out.reserve(entries.size());
    for (const Entry &e : entries)
        out.append(e.item);
    // Positions were read before this loop, so a block that changes its item cannot alter the
    // order returned.
    for (const KwPortalCellDataPtr &item : out) {
        if (item->stateUpdateBlock) {
            // The copy keeps the function alive while it runs, even if it replaces the item's own
            // block.
            const KwPortalCellData::StateUpdateBlock update = item->stateUpdateBlock;
            update(item);
        }
    }
    return out;
}
