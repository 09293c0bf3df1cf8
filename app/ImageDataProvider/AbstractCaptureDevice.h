#pragma once
// The description of a display to capture: a name, the display's identifier and an identity.
// Two devices are the same device when their unique identifiers are equal.
#include <QString>
#include <QtGlobal>

inline const QString kCaptureDeviceMainDisplay = QStringLiteral("CaptureDeviceMainDisplay");
inline const QString kCaptureDeviceVirtualFramebuffer =
    QStringLiteral("CaptureDeviceVirtualFramebuffer");

class AbstractCaptureDevice
{
public:
    AbstractCaptureDevice() = default;
    AbstractCaptureDevice(const QString &name, quint32 device, const QString &uniqueID)
        : m_captureName(name), m_captureDevice(device), m_uniqueID(uniqueID)
    {
    }

    // The display identifier (see x11::DisplayInfo), 0 when none. Kept by value.
    quint32 captureDevice() const { return m_captureDevice; }
    void setCaptureDevice(quint32 device) { m_captureDevice = device; }
    QString captureName() const { return m_captureName; }
    void setCaptureName(const QString &name) { m_captureName = name; }
    QString uniqueID() const { return m_uniqueID; }
    void setUniqueID(const QString &uniqueID) { m_uniqueID = uniqueID; }

    bool isEqual(const AbstractCaptureDevice &other) const { return m_uniqueID == other.m_uniqueID; }
    bool operator==(const AbstractCaptureDevice &other) const { return isEqual(other); }

private:
    QString m_captureName;
    quint32 m_captureDevice = 0;
    QString m_uniqueID;
};
