#pragma once
// Making and ordering the portal's items.
#include "KwPortalCellData/KwPortalCellData.h"
#include <QList>
#include <QVariantMap>

class KwCellDataHelper
{
public:
    KwCellDataHelper() = delete;

    // An item with every icon, its label, enabled flag, colour, action and state-update
    // block. The state starts at normal (0).
    static KwPortalCellDataPtr createService(const QString &bitmask, const QString &iconName,
                                             const QString &disabledIconName, const QString &noticedIconName,
                                             const QString &displayName, bool enabled, const QString &colorHex,
                                             KwPortalCellData::Block executionBlock,
                                             KwPortalCellData::StateUpdateBlock stateUpdateBlock);

    // The items ordered by the position number that `orderDictionary` gives their bitmask
    // (numbers, or texts holding whole numbers), smallest first; items with the same number
    // keep their order. Items whose bitmask has no number (or not a whole number) follow all
    // numbered ones, in their given order. Null items are dropped.
    //
    // Once ordered, every item's state-update block is called once, in the new order: this is
    // where an item that shows a notice (a new firmware, ...) learns it, each time the portal
    // rebuilds its items.
    static QList<KwPortalCellDataPtr> sortedCellDataArray(const QList<KwPortalCellDataPtr> &items,
                                                          const QVariantMap &orderDictionary);
};
