#pragma once
// Registers the kit's default settings in the standard user defaults, once per process, before
// the first read of one of them. Registration keeps later registrations of the same keys.
#include <QString>

namespace solvane {

inline const QString kDefaultWireNoticeLearnMoreURL = QStringLiteral("https://www.korvane.com/tavlo-wire");
inline const QString kDefaultWiremodeDeviceAddress = QStringLiteral("192.168.169.1");

void ensureUtilityDefaults();

} // namespace solvane
