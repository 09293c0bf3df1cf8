#pragma once
// A small record of flags per receiver, keyed by the receiver's host name, and a rating of a
// receiver's Wi-Fi quality from the bitrate its stream currently runs at.
#include "Beamwright/KwDevice.h"
#include <QHash>
#include <QMutex>
#include <QString>

struct DeviceStatus
{
    bool passcodePassed = false;
    bool h264Running = false;
    bool audioRunning = false;
    bool FHD = true;

    DeviceStatus() = default;
    DeviceStatus(bool passcode, bool h264, bool audio, bool fhd)
        : passcodePassed(passcode), h264Running(h264), audioRunning(audio), FHD(fhd)
    {
    }
};

class DeviceStatusHelper
{
public:
    enum class WyFaiStatus : int { Worst = 0, Poor = 1, Good = 2, Best = 3 };

    static DeviceStatusHelper &shared();

    bool deviceAudioStatus(const KwPrototypeDevice *device) const;   // NO without a record
    bool deviceH264Status(const KwPrototypeDevice *device) const;    // NO without a record
    bool devicePasscodeStatus(const KwPrototypeDevice *device) const; // NO without a record
    bool deviceIsFHD(const KwPrototypeDevice *device) const;          // YES without a record
    // Sets the flag of an existing record; without a record nothing is stored.
    void setDevicePasscodeStatus(const KwPrototypeDevice *device, bool passed);

    // The rating of the receiver's stream among the heads of the connected transmitter.
    WyFaiStatus deviceWyFaiStatus(const KwPrototypeDevice *device) const;
    // The rating of a bitrate against its maximum: 3 above 0.5, 2 above 0.25, 1 above 0.15.
    static WyFaiStatus wyFaiStatusForRatio(double ratio);

    // The key of a receiver: its host name, "UNKNOWN" without one.
    static QString keyForDevice(const KwPrototypeDevice *device);

    DeviceStatusHelper();

private:
    DeviceStatus recordFor(const KwPrototypeDevice *device, bool *found) const;

    mutable QMutex m_mutex;
    QHash<QString, DeviceStatus> status;
};
