// The audio path of the capture session: capture from the system output, encoding and the 5 ms
// send timers per receiver. Until it exists, the session streams pictures only.
#include "vendor/KwAVSessionUtility/KwAVSessionUtility.h"

bool KwAVSessionUtility::shouldTurnOnAudio()
{
    return false;
}

void KwAVSessionUtility::startAudioSession() {}

void KwAVSessionUtility::stopAudioSession() {}
