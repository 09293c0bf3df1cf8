#pragma once
// Posts one tracker event as JSON to the collector address stored under a setting. Without an
// http or https address there, nothing is sent. The POST runs in the background; its outcome
// is only logged. Safe from any thread.
#include <QJsonObject>
#include <QString>

namespace solvane {

// True when a request was started.
bool postToCollector(const QString &collectorSettingKey, QJsonObject event);

} // namespace solvane
