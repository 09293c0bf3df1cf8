#pragma once
// The notifications that stop, pause and resume the capture session (posted on
// core::NotificationCenter by the portal, the remote pad, the media player and the web windows;
// observed by KwAVSessionUtility). The object is the poster; there is no user info.
#include <QString>

inline const QString kStopDisplayNotification = QStringLiteral("stopDisplay");
inline const QString kPauseDisplayNotification = QStringLiteral("pauseDisplay");
inline const QString kResumeDisplayNotification = QStringLiteral("resumeDisplay");
