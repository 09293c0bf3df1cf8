#pragma once
// The receiver's service keys. A receiver describes its services as a dictionary from these
// keys to a value; a service is on when its value equals kRemoteServiceEnable. Every key is
// a distinct lower-case string that is also usable as one file-name component (themes name
// their image files after it) and as part of an analytics event name.
//
// The values are defined in the library, so they are initialised before any library or
// program that links it runs its own static initialisers.
#include <QString>
#include <QStringList>

extern const QString kRemoteServiceEnable; // "1"

extern const QString kRemoteServiceTavlo; // "tavlo": mirroring of this computer's desktop (shows the mirroring panel)
extern const QString kRemoteServiceDesktopMirror; // "desktop_mirror": mirror the main display
extern const QString kRemoteServiceDesktopExtension; // "desktop_extension": extend the desktop onto a virtual display
extern const QString kRemoteServiceDesktopMirrorOff; // "desktop_mirror_off": stop mirroring
extern const QString kRemoteServiceDesktopMirrorPause; // "desktop_mirror_pause": pause and resume mirroring
extern const QString kRemoteServiceDesktopQuality; // "desktop_quality": the quality switch
extern const QString kRemoteServiceDesktopAudio; // "desktop_audio": the audio switch
extern const QString kRemoteServiceMirrorDefaultAudioOff; // "mirror_default_audio_off": sound starts switched off
extern const QString kRemoteServiceMirrorDisableAudio; // "mirror_disable_audio": no sound while mirroring
extern const QString kRemoteServiceMusic; // "music": local audio streaming
extern const QString kRemoteServiceVideo; // "video": local video streaming
extern const QString kRemoteServicePhoto; // "photo": photos
extern const QString kRemoteServiceCamera; // "camera": live camera
extern const QString kRemoteServiceCloudStorage; // "cloud_storage": cloud storage
extern const QString kRemoteServiceWeb; // "web": web browser
extern const QString kRemoteServiceDLNA; // "dlna": DLNA renderer
extern const QString kRemoteServiceSplitScreen; // "split_screen": split-screen placement
extern const QString kRemoteServiceSetting; // "setting": the receiver's settings (remote pad)
extern const QString kRemoteServicePreference; // "preference": privacy and preferences
extern const QString kRemoteServicePravo; // "pravo": the receiver's set-up page
extern const QString kRemoteServiceAdvanced; // "advanced": advanced settings page
extern const QString kRemoteServiceUpdate; // "update": update of this application
extern const QString kRemoteServiceFirmwareOTA; // "firmware_ota": firmware update of the receiver
extern const QString kRemoteServiceZyAir; // "zy_air": ZyAir support page
extern const QString kRemoteServiceComment; // "comment": comment page
extern const QString kRemoteServiceOrvex; // "orvex": Orvex page
extern const QString kRemoteServiceDrennel; // "drennel": Drennel page
extern const QString kRemoteServiceZyBoard; // "zy_board": meeting board
extern const QString kRemoteServiceZyKeep; // "zy_keep": note-keeping service
extern const QString kRemoteServiceZyNote; // "zy_note": notes from receiver snapshots
extern const QString kRemoteServiceZyChannel; // "zy_channel": web channels

// Every key above, in the order listed.
QStringList allRemoteServiceKeys();
