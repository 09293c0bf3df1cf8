#pragma once
// Identifiers of the main window's sub-views; each value equals its name.
#include <QString>

inline const QString kWindowedSubViewPortalGrid = QStringLiteral("kWindowedSubViewPortalGrid");
inline const QString kWindowedSubViewDeviceList = QStringLiteral("kWindowedSubViewDeviceList");
inline const QString kWindowedSubViewSetting = QStringLiteral("kWindowedSubViewSetting");
inline const QString kWindowedSubViewPreference = QStringLiteral("kWindowedSubViewPreference");
inline const QString kWindowedSubViewMediaStreamingAudio = QStringLiteral("kWindowedSubViewMediaStreamingAudio");
inline const QString kWindowedSubViewMediaStreamingVideo = QStringLiteral("kWindowedSubViewMediaStreamingVideo");
inline const QString kWindowedSubViewSplitScreen = QStringLiteral("kWindowedSubViewSplitScreen");
inline const QString kWindowedSubViewZyScreen = QStringLiteral("kWindowedSubViewZyScreen");
inline const QString kWindowedSubViewZyWireNotice = QStringLiteral("kWindowedSubViewZyWireNotice");
inline const QString kWindowedSubViewZyWireGuide = QStringLiteral("kWindowedSubViewZyWireGuide");
inline const QString kWindowedSubViewCaptureResGuide = QStringLiteral("kWindowedSubViewCaptureResGuide");
inline const QString kWindowedSubViewDeviceOptions = QStringLiteral("kWindowedSubViewDeviceOptions");
inline const QString kWindowedSubViewPortalMenu = QStringLiteral("kWindowedSubViewPortalMenu");
inline const QString kWindowedSubViewZyNote = QStringLiteral("kWindowedSubViewZyNote");
