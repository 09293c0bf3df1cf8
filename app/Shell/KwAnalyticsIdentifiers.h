#pragma once
// The analytics tracking identifiers, build settings in the analytics vendor's form: its
// prefix, the account number (nine digits) and the property number (one digit). One takes the
// application's events, the other the receiver events. A build may set its own with
// -DTAVLO_ANALYTICS_APP_ID="..." and -DTAVLO_ANALYTICS_DONGLE_ID="...".
#include <QString>

#ifndef TAVLO_ANALYTICS_APP_ID
#define TAVLO_ANALYTICS_APP_ID "UA-104735902-1"
#endif
#ifndef TAVLO_ANALYTICS_DONGLE_ID
#define TAVLO_ANALYTICS_DONGLE_ID "UA-104735902-2"
#endif

inline const QString kKwAnalyticsAppTrackingIdentifier = QStringLiteral(TAVLO_ANALYTICS_APP_ID);
inline const QString kKwAnalyticsDongleTrackingIdentifier = QStringLiteral(TAVLO_ANALYTICS_DONGLE_ID);
