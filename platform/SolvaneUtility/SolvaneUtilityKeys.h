#pragma once
// User-default keys of the utility kit. Each key's value is its own name.
#include <QString>

// The push token handed to the web-channel bridge object (string; absent when none).
inline const QString kKwAppPushNotificationToken = QStringLiteral("kKwAppPushNotificationToken");
// The home site of the current server stage (string URL), written by the tester pane.
inline const QString kAppHomeSite = QStringLiteral("kAppHomeSite");

// The maker's fixed addresses (registered defaults; see KwFunctionURLs).
inline const QString kKwWireNoticeLearnMoreURL = QStringLiteral("kKwWireNoticeLearnMoreURL");

// Where the service trackers post their events (http or https URL). Absent or empty: the
// tracker sends nothing.
inline const QString kKwGoogleTrackerCollectorURL = QStringLiteral("kKwGoogleTrackerCollectorURL");
inline const QString kKwFlurryTrackerCollectorURL = QStringLiteral("kKwFlurryTrackerCollectorURL");

// The address of a receiver on the far end of a USB network link (registered default: the
// wired receiver's fixed link address). Tests point it at a loopback receiver.
inline const QString kKwWiremodeDeviceAddress = QStringLiteral("kKwWiremodeDeviceAddress");
