#pragma once
// The maker's portal cell data: one item of the portal's grids (a receiver service with its
// title, icons, colours, action and state).
//
// Items are made and changed on the GUI thread and shared as KwPortalCellDataPtr; the grids,
// the item's own action and its state-update block all hold the same object.
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>

class KwPortalCellData;
using KwPortalCellDataPtr = std::shared_ptr<KwPortalCellData>;

class KwPortalCellData
{
public:
    // The item's state; it selects the icon that iconName() answers.
    enum State : int {
        KwPortalCellStateNormal = 0,   // enabledIconName
        KwPortalCellStateDisabled = 1, // disabledIconName (enabledIconName when that is empty)
        KwPortalCellStateNoticed = 2,  // noticedIconName (enabledIconName when that is empty)
    };

    // The action: called with the item and a second argument that callers leave empty.
    using Block = std::function<void(const KwPortalCellDataPtr &item, const QVariant &argument)>;
    // Asked to bring the item's state up to date (see KwCellDataHelper).
    using StateUpdateBlock = std::function<void(const KwPortalCellDataPtr &item)>;

    static KwPortalCellDataPtr create() { return std::make_shared<KwPortalCellData>(); }

    QString bitmask;              // the item's service key
    QString labelString;          // the title
    QString enabledIconName;
    QString disabledIconName;
    QString noticedIconName;
    QString colorHexString;       // tile colour (hex, without "#")
    QString hoverColorHexString;  // tile colour under the pointer
    bool enabled = true;
    int state = KwPortalCellStateNormal;
    Block block;
    StateUpdateBlock stateUpdateBlock;

    // The icon the current state selects: the noticed icon in state 2, the disabled icon in
    // state 1 or when the item is not enabled, else the enabled icon. A state whose icon is
    // empty falls back to the enabled icon.
    QString iconName() const;

    // Runs the action with the item, when there is one; answers whether it ran.
    static bool perform(const KwPortalCellDataPtr &item, const QVariant &argument = {});
};
