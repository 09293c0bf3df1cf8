#pragma once
// Names the kit shares with the application: user-default keys (each value equals its name),
// error domains and codes, receiver-type constants and the remote-host message of a lost link.
#include <QString>

// User-default keys.
inline const QString kTavloPreferencePreferredDevice = QStringLiteral("kTavloPreferencePreferredDevice");
inline const QString kTavloPreferencePreferredDeviceSerialzationData =
    QStringLiteral("kTavloPreferencePreferredDeviceSerialzationData");
inline const QString kTavloPreferencePreferredDeviceName =
    QStringLiteral("kTavloPreferencePreferredDeviceName");
inline const QString kTavloPreferenceDoNotDisturb = QStringLiteral("kTavloPreferenceDoNotDisturb");
inline const QString kTavloPreferenceAllowRequest = QStringLiteral("kTavloPreferenceAllowRequest");
inline const QString kTavloPreferenceHostName = QStringLiteral("kTavloPreferenceHostName");
inline const QString kKwPreviousConnectedDeviceIPAddress =
    QStringLiteral("kKwPreviousConnectedDeviceIPAddress");

// The message raised locally, once, to message listeners when the link to the receiver is lost.
inline const QString kKwRemoteHostMessageTCPDisconnected =
    QStringLiteral("kKwRemoteHostMessageTCPDisconnected");

// The version of the control and media protocol (PROTOCOL.md section 5): hello and the media
// HELLO carry it. Version 2 seals everything after the join-code exchange.
constexpr int kKwProtocolVersion = 2;

// Error domains.
inline const QString kKwGenericDeviceDataTransmitterErrorDomain =
    QStringLiteral("kKwGenericDeviceDataTransmitterErrorDomain");
inline const QString kKwMediaStreamingStandardErrorDomain =
    QStringLiteral("kKwMediaStreamingStandardErrorDomain");
inline const QString kKwDeviceControllerErrorDomain = QStringLiteral("kKwDeviceControllerErrorDomain");

// Error codes.
enum KwErrorCode : int {
    kKwErrorGeneric = -1,
    kKwErrorDeviceNotConnected = 1000,   // no connected receiver / connection lost
    kKwErrorUserCancelled = 3072,        // the user cancelled (e.g. the join-code prompt)
    kKwErrorConnectFailed = 1001,
    kKwErrorTimeout = 1002,
    kKwErrorRefused = 1003,
    kKwErrorWrongPasscode = 1004,
    kKwErrorLocked = 1005,
    kKwErrorBadURL = 1006,
    kKwErrorProtocol = 1007,
};

// Receiver types (the remote host's `type`). The Summit line's models, the wired receiver and
// the computer receiver.
enum KwReceiverType : int {
    kKwReceiverTypeUnknown = 0,
    kKwReceiverTypeSummitOne = 1,
    kKwReceiverTypeSummitTwo = 2,
    kKwReceiverTypeSummitPro = 3,
    kKwReceiverTypeSummitMini = 4,
    kKwReceiverTypeWire = 10,
    kKwReceiverTypeScreen = 20,
};
// True for the models of the Summit line.
inline bool KwReceiverTypeIsSummit(int type) { return type >= 1 && type <= 4; }

// Wi-Fi performance classes.
enum KwWIFIPerformance : int {
    kKwWIFIPerformanceLow = 1000,
    kKwWIFIPerformanceMedium = 2000,
    kKwWIFIPerformanceHigh = 3000,
};

// Conference roles.
enum TransmitterRole : int { TransmitterRoleHost = 0, TransmitterRoleGuest = 1, TransmitterRoleNone = 2 };

// Receiver key codes.
enum KwReceiverKey : int {
    kKwKeyUp = 10, kKwKeyDown = 11, kKwKeyLeft = 12, kKwKeyRight = 13, kKwKeyOK = 14, kKwKeyESC = 15,
    kKwKeyBack = 100, kKwKeyWebWindow = 101, kKwKeyHome = 112, kKwKeySetting = 114,
};
