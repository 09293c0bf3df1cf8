#pragma once
// The portal's item layout: the grid's layout with the fill of the tile's inner rectangle.
#include "PortalGrid/PortalGridView.h"

class KwGridViewItemLayout : public PortalGridItemLayout
{
public:
    QColor contentBackgroundColor = Qt::transparent;
};
using KwGridViewItemLayoutPtr = std::shared_ptr<KwGridViewItemLayout>;
