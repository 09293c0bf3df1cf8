#pragma once
// Receivers as the kit knows them. A device is made from a receiver's announcement (or is the
// offline placeholder) and is compared by the receiver's identity (class and device id).
// Devices are immutable once published, shared as KwDevicePtr and safe to read from any thread.
#include "Beamwright/KwConstants.h"
#include <QByteArray>
#include <QJsonObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

class KwPrototypeDevice;
class PasscodeProtocol;
using KwDevicePtr = std::shared_ptr<KwPrototypeDevice>;

// A text from a peer as it may be shown: at most `cap` characters, without control characters
// and without the bidirectional controls (embeddings, overrides, isolates, marks) that would make
// it read differently from what it holds.
QString KwPeerText(const QString &text, int cap);

// What a receiver announces about itself (see PROTOCOL.md, "Announcement").
struct KwDeviceRecord
{
    QString deviceId;
    QString name;
    QString deviceClass = QStringLiteral("generic"); // "generic", "screen" or "demo"
    QString vendor = QStringLiteral("tavlo");
    QString ipAddress;
    QString hostName;
    QString srcvers;
    int model = kKwReceiverTypeUnknown;
    QString family;
    bool lineTavlo = true, lineSummit = false, lineWire = false, lineOfficial = false;
    int wifi = kKwWIFIPerformanceMedium;
    quint16 controlPort = 0;
    quint16 webPort = 0;
    QVariantMap services;   // service key -> value (strings)
    qint64 legacyBitmask = 0;
    QSize maxResolution{1920, 1080};
    QStringList videoFormats, audioFormats, audioCodecs;
    QString analyticHostname;
    QString analyticDongleAddress;
    QVariantMap parameters; // "deviceid", ...
    bool passcode = false;
    bool offline = false;   // the offline placeholder

    // Parses an announcement (untrusted): caps sizes, keeps only texts where texts belong.
    // The address is the datagram's source, given separately. nullopt when unusable.
    static std::optional<KwDeviceRecord> fromAnnouncement(const QJsonObject &json, const QString &sourceAddress);
    QJsonObject toAnnouncement() const;
};

// The remote host of a receiver: its model, family, web root and the join-code check.
class KwRemoteHost
{
public:
    explicit KwRemoteHost(const KwDeviceRecord &record);
    int type() const { return m_type; }
    QString family() const { return m_family; }
    QString address() const { return m_address; }
    // "http://<address>:<webPort>" (empty URL when the receiver has no web root).
    QUrl webRootHost() const;
    // Asks the prompt for the join code of this receiver when it is the connected one and
    // wants one; calls success (may be empty) once the code is accepted. Otherwise success
    // runs at once.
    void validatePasscode(std::shared_ptr<PasscodeProtocol> prompt, std::function<void()> success) const;

private:
    int m_type;
    QString m_family;
    QString m_address;
    quint16 m_webPort;
};

class KwPrototypeDevice
{
public:
    virtual ~KwPrototypeDevice() = default;
    const KwDeviceRecord &record() const { return m_record; }

    QString displayName() const { return m_record.name; }
    QString ipAddress() const { return m_record.ipAddress; }
    QString hostName() const { return m_record.hostName; }
    QString srcvers() const { return m_record.srcvers; }
    QString deviceIdentifier() const { return m_record.deviceId; }

    bool isTavloDevice() const { return m_record.lineTavlo; }
    bool isTavloSummitDevice() const { return m_record.lineSummit; }
    bool isTavloWireDevice() const { return m_record.lineWire; }
    bool isOfficialTavloDevice() const { return m_record.lineOfficial; }
    virtual bool isDemoDevice() const { return false; }
    virtual bool isOfflineMode() const { return false; }

    int WIFIPerformance() const { return m_record.wifi; }
    // The service dictionary; empty (not absent) maps are returned as nullopt.
    std::optional<QVariantMap> bitmaskDictionary() const;
    // The service dictionary made from the legacy integer form.
    QVariantMap convertedLegacyBitmask() const;
    std::shared_ptr<const KwRemoteHost> remoteHost() const { return m_remoteHost; }

    QString analyticHostname() const;
    std::optional<QString> analyticDongleAddress() const;
    QVariantMap parameters() const { return m_record.parameters; }

    QSize getMaxResolution() const { return m_record.maxResolution; }
    QStringList supportedVideoFormat() const { return m_record.videoFormats; }
    QStringList supportedAudioFormat() const { return m_record.audioFormats; }
    bool wantsPasscode() const { return m_record.passcode; }

    // Equal by identity: the same class and the same receiver id.
    bool isEqual(const KwPrototypeDevice &other) const;
    bool operator==(const KwPrototypeDevice &other) const { return isEqual(other); }

    // The archive form: a plain JSON record (never arbitrary objects).
    QByteArray archivedData() const;
    static KwDevicePtr unarchive(const QByteArray &data);

    // The vendor of this application's receivers ("tavlo").
    static QString vendorStringFromPlist();

    // Makes the right class for a record ("generic", "screen", "demo").
    static KwDevicePtr make(const KwDeviceRecord &record);

protected:
    explicit KwPrototypeDevice(KwDeviceRecord record);

private:
    KwDeviceRecord m_record;
    std::shared_ptr<const KwRemoteHost> m_remoteHost;
};

class KwGenericDevice : public KwPrototypeDevice
{
public:
    explicit KwGenericDevice(KwDeviceRecord record) : KwPrototypeDevice(std::move(record)) {}
};

class KwScreenDevice : public KwPrototypeDevice
{
public:
    explicit KwScreenDevice(KwDeviceRecord record) : KwPrototypeDevice(std::move(record)) {}
};

class KwDemoDevice : public KwPrototypeDevice
{
public:
    explicit KwDemoDevice(KwDeviceRecord record) : KwPrototypeDevice(std::move(record)) {}
    bool isDemoDevice() const override { return true; }
    bool isOfflineMode() const override { return record().offline; }
};

// Service keys in the order of the legacy bitmask's bits (bit 0 first).
QStringList KwLegacyBitmaskKeys();
