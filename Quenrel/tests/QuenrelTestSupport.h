#pragma once
// Shared helpers of the bridge's tests: a bridge object over the page fake, on a page the
// bridge serves (the maker's channel host of the production stage).
#include "Quenrel/Pod/Classes/Core/Abathur.h"
#include "TavloSSOProxy/Classes/TavloChannelAPINode.h"
#include "webview/ScriptBridgeFake.h"
#include <QTest>

inline QUrl servedOrigin()
{
    return QUrl(TavloChannelAPINode::productionHost());
}

inline std::shared_ptr<webview::ScriptBridgeFake> servedPage()
{
    return webview::ScriptBridgeFake::create(servedOrigin());
}

inline QVariant nullValue()
{
    return QVariant::fromValue(nullptr);
}
