#pragma once
// The system audio output switch. While casting with sound, the system output goes to the
// application's own output device "ZySound" (a PulseAudio null sink, made when missing), and
// every playing stream is moved there; the audio capture records that sink's monitor.
// Restoring puts the previous default output and every moved stream back and removes the
// sink again when this class made it.
//
// The switch is remembered in a small state file as soon as it is made, so a run that ended
// without restoring (a crash) is restored by setupAudioComponents() at the next start.
// Restoring when nothing is switched does nothing; every call is safe from any thread (not
// from a signal handler).
#include <QLoggingCategory>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcSolvaneAudio)

class CoreAudioUtility
{
public:
    // The output device selected while casting.
    static inline const QString kVirtualOutputDevice = QStringLiteral("ZySound");

    // At launch: restores what a previous run switched and never restored.
    static void setupAudioComponents();
    // System output to the named device (its sink name or description); a missing device is
    // made as a null sink of that name. True when the output is that device afterwards.
    // Repeated calls keep the output that was in place before the first one.
    static bool setAudioComponentsTo(const QString &deviceName);
    // Back to the output and streams before the switch. True when nothing is left to restore
    // (also when nothing was switched); false when the server could not be reached, in which
    // case the switch stays remembered for a later call.
    static bool restoreAudioComponents();
    static bool isSwitched();

    // Where the switch is remembered.
    static QString stateFilePath();
};
