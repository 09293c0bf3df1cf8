#include "KwPortalCellData/KwPortalCellData.h"

QString KwPortalCellData::iconName() const
{
    QString chosen;
    if (state == KwPortalCellStateNoticed)
        chosen = noticedIconName;
    else if (state == KwPortalCellStateDisabled || !enabled)
        chosen = disabledIconName;
    return chosen.isEmpty() ? enabledIconName : chosen;
}

bool KwPortalCellData::perform(const KwPortalCellDataPtr &item, const QVariant &argument)
{
    if (!item || !item->block)
        return false;
    // The action may replace the item's block; a copy keeps the running one alive.
    const Block block = item->block;
    block(item, argument);
    return true;
}
