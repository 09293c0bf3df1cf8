/*
 * Defines the strings that name a receiver's services, the value that marks one as on, and a
 * function that gathers the names into a list. The header has to be included here: a const at
 * namespace scope is private to its source file unless an extern declaration comes first, and
 * other files could not link to these. A new key needs a declaration there, a definition and a
 * list entry here, and a new count in the test.
 */
#include "TavloBitmask/TavloBitmask.h"

// A value and not a key, so it is left out of the list below; no key may have this text.
const QString kRemoteServiceEnable = QStringLiteral("1");

const QString kRemoteServiceTavlo = QStringLiteral("tavlo");
// This key is also the beginning of two others, so keys must be compared whole: a prefix test for
// "desktop_mirror" would also accept "desktop_mirror_off" and "desktop_mirror_pause".
const QString kRemoteServiceDesktopMirror = QStringLiteral("desktop_mirror");
const QString kRemoteServiceDesktopExtension = QStringLiteral("desktop_extension");
const QString kRemoteServiceDesktopMirrorOff = QStringLiteral("desktop_mirror_off");
const QString kRemoteServiceDesktopMirrorPause = QStringLiteral("desktop_mirror_pause");
const QString kRemoteServiceDesktopQuality = QStringLiteral("desktop_quality");
const QString kRemoteServiceDesktopAudio = QStringLiteral("desktop_audio");
// This key and the next work in reverse: switching them on with "1" takes sound away.
const QString kRemoteServiceMirrorDefaultAudioOff = QStringLiteral("mirror_default_audio_off");
const QString kRemoteServiceMirrorDisableAudio = QStringLiteral("mirror_disable_audio");
const QString kRemoteServiceMusic = QStringLiteral("music");
const QString kRemoteServiceVideo = QStringLiteral("video");
const QString kRemoteServicePhoto = QStringLiteral("photo");
const QString kRemoteServiceCamera = QStringLiteral("camera");
const QString kRemoteServiceCloudStorage = QStringLiteral("cloud_storage");
const QString kRemoteServiceWeb = QStringLiteral("web");
const QString kRemoteServiceDLNA = QStringLiteral("dlna");
const QString kRemoteServiceSplitScreen = QStringLiteral("split_screen");
const QString kRemoteServiceSetting = QStringLiteral("setting");
const QString kRemoteServicePreference = QStringLiteral("preference");
const QString kRemoteServicePravo = QStringLiteral("pravo");
const QString kRemoteServiceAdvanced = QStringLiteral("advanced");
const QString kRemoteServiceUpdate = QStringLiteral("update");
// An abbreviation stays one word in the key: "firmware_ota", as with "dlna" above.
const QString kRemoteServiceFirmwareOTA = QStringLiteral("firmware_ota");
const QString kRemoteServiceZyAir = QStringLiteral("zy_air");
const QString kRemoteServiceComment = QStringLiteral("comment");
const QString kRemoteServiceOrvex = QStringLiteral("orvex");
const QString kRemoteServiceDrennel = QStringLiteral("drennel");
const QString kRemoteServiceZyBoard = QStringLiteral("zy_board");
const QString kRemoteServiceZyKeep = QStringLiteral("zy_keep");
const QString kRemoteServiceZyNote = QStringLiteral("zy_note");
const QString kRemoteServiceZyChannel = QStringLiteral("zy_channel");

// Builds a new list on each call from the constants above, so it must not be called before they
// are initialised. Nothing ties the list to the definitions: a key left out still compiles and is
// merely absent.
QStringList allRemoteServiceKeys()
{
    return {
        kRemoteServiceTavlo,
        kRemoteServiceDesktopMirror,
        kRemoteServiceDesktopExtension,
        kRemoteServiceDesktopMirrorOff,
        kRemoteServiceDesktopMirrorPause,
        kRemoteServiceDesktopQuality,
        kRemoteServiceDesktopAudio,
        kRemoteServiceMirrorDefaultAudioOff,
        kRemoteServiceMirrorDisableAudio,
        kRemoteServiceMusic,
        kRemoteServiceVideo,
        kRemoteServicePhoto,
        kRemoteServiceCamera,
        kRemoteServiceCloudStorage,
        kRemoteServiceWeb,
        kRemoteServiceDLNA,
        kRemoteServiceSplitScreen,
        kRemoteServiceSetting,
        kRemoteServicePreference,
        kRemoteServicePravo,
        kRemoteServiceAdvanced,
        kRemoteServiceUpdate,
        kRemoteServiceFirmwareOTA,
        kRemoteServiceZyAir,
        kRemoteServiceComment,
        kRemoteServiceOrvex,
        kRemoteServiceDrennel,
        kRemoteServiceZyBoard,
        kRemoteServiceZyKeep,
        kRemoteServiceZyNote,
        kRemoteServiceZyChannel,
    };
}
