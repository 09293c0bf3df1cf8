/*
 * Turns a receiver's JSON announcement into a bounded record, wraps the record in a device object
 * and writes it back as JSON. fromAnnouncement does the checking, and make then picks the device
 * type from the record's class. An archive is the announcement form with a few more keys, so
 * unarchive sends it through the same checks, apart from demo devices, which it builds itself.
 */
#include "Beamwright/KwDevice.h"
#include "core/JsonNumber.h"
#include "TavloBitmask/TavloBitmask.h"
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

// Cuts first and filters afterwards, so text beyond the cap never moves up: with cap 4, "ab\ncdef"
// becomes "ab\nc" and then "abc". Besides control characters it drops the Unicode direction marks,
// which could make a name display in another order than it is stored.
QString KwPeerText(const QString &text, int cap)
{
    QString s = text.left(cap);
    s.removeIf([](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || u == 0x7f || u == 0x061c || u == 0x200e || u == 0x200f
               || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069);
    });
    return s;
}

namespace {
QString text(const QJsonObject &o, const char *key, int cap)
{
    const QJsonValue v = o.value(QLatin1String(key));
    // A number or a missing key gives an empty string; nothing is converted to text.
    if (!v.isString())
        return {};
    // Texts are texts: no control characters, no reordering.
    return KwPeerText(v.toString(), cap);
}

QStringList textList(const QJsonObject &o, const char *key)
{
    QStringList out;
    const QJsonArray a = o.value(QLatin1String(key)).toArray();
    for (const QJsonValue &v : a) {
        // Entries that are not strings are skipped and do not count towards the 64.
        if (v.isString() && out.size() < 64)
            out << v.toString().left(16);
    }
    return out;
}

QVariantMap stringMap(const QJsonObject &o, const char *key)
{
    QVariantMap out;
    const QJsonObject m = o.value(QLatin1String(key)).toObject();
    for (auto it = m.begin(); it != m.end() && out.size() < 256; ++it) {
        // Keys that share their first 128 characters fall together, and the later value wins.
        if (it.value().isString())
            out.insert(it.key().left(128), it.value().toString().left(1024));
    }
    return out;
}

QJsonObject mapToJson(const QVariantMap &m)
{
    QJsonObject o;
    for (auto it = m.begin(); it != m.end(); ++it)
        o.insert(it.key(), it.value().toString());
    return o;
}
} // namespace

// Refuses the record for a bad id, an unknown class or an unusable control port; other bad fields
// fall back to a default or stay empty. The address comes from the caller, not from the JSON.
std::optional<KwDeviceRecord> KwDeviceRecord::fromAnnouncement(const QJsonObject &o, const QString &sourceAddress)
{
    KwDeviceRecord r;
    r.deviceId = o.value("deviceid").toString();
    static const QRegularExpression idRe(QStringLiteral("^[A-Za-z0-9._:-]{1,64}$"));
    // The id is matched whole rather than shortened: isEqual compares ids, and cutting could make
    // two receivers look like one.
    if (!idRe.match(r.deviceId).hasMatch())
        return std::nullopt;
    r.name = text(o, "name", 128);
    r.deviceClass = text(o, "class", 16);
    // "demo" is refused too, so an announcement cannot create a demo device.
    if (r.deviceClass != QLatin1String("generic") && r.deviceClass != QLatin1String("screen"))
        return std::nullopt;
    r.vendor = text(o, "vendor", 32);
    r.ipAddress = sourceAddress;
    r.hostName = text(o, "hostName", 128);
    r.srcvers = text(o, "srcvers", 32);
    r.model = o.value("model").toInt(kKwReceiverTypeUnknown);
    r.family = text(o, "family", 32);
    const QJsonObject lines = o.value("lines").toObject();
    r.lineTavlo = lines.value("tavlo").toBool(false);
    r.lineSummit = lines.value("summit").toBool(false);
    r.lineWire = lines.value("wire").toBool(false);
    r.lineOfficial = lines.value("official").toBool(false);
    const int wifi = o.value("wifi").toInt(2000);
    // A value outside these three, such as 5000, becomes 2000, as a missing one does.
    r.wifi = (wifi == 1000 || wifi == 2000 || wifi == 3000) ? wifi : 2000;
    const int cp = o.value("controlPort").toInt(0), wp = o.value("webPort").toInt(0);
    // The range is tested before the cast to quint16, which would wrap 65616 to 80. A bad web port
    // does not refuse the record: it becomes 0, which webRootHost takes as no web address.
    if (cp <= 0 || cp > 65535)
        return std::nullopt;
    r.controlPort = quint16(cp);
    r.webPort = (wp > 0 && wp <= 65535) ? quint16(wp) : 0;
    r.services = stringMap(o, "services");
    r.legacyBitmask = core::toInt64(o.value("legacyBitmask"), 0);
    const QJsonArray res = o.value("maxResolution").toArray();
    // Both sides must lie in 1 to 16384, or the pair is ignored whole: [1920, 0] leaves
    // maxResolution at its default.
    if (res.size() == 2 && res[0].toInt() > 0 && res[1].toInt() > 0 && res[0].toInt() <= 16384
        && res[1].toInt() <= 16384)
        r.maxResolution = QSize(res[0].toInt(), res[1].toInt());
    r.videoFormats = textList(o, "video");
    r.audioFormats = textList(o, "audio");
    r.audioCodecs = textList(o, "audioCodecs");
    r.analyticHostname = text(o, "analyticHostname", 128);
    r.analyticDongleAddress = text(o, "analyticDongleAddress", 64);
    r.parameters = stringMap(o, "parameters");
    r.passcode = o.value("passcode").toBool(false);
    return r;
}

QJsonObject KwDeviceRecord::toAnnouncement() const
{
    QJsonObject o;
    o["tavlo"] = 1;
    o["type"] = "announce";
    o["deviceid"] = deviceId;
    o["name"] = name;
    o["class"] = deviceClass;
    o["vendor"] = vendor;
    o["hostName"] = hostName;
    o["srcvers"] = srcvers;
    o["model"] = model;
    o["family"] = family;
    o["lines"] = QJsonObject{{"tavlo", lineTavlo}, {"summit", lineSummit}, {"wire", lineWire},
                             {"official", lineOfficial}};
    o["wifi"] = wifi;
    o["controlPort"] = controlPort;
    o["webPort"] = webPort;
    o["services"] = mapToJson(services);
    // A double holds whole numbers exactly up to 2^53, far above the fourteen bits that
    // KwLegacyBitmaskKeys names.
    o["legacyBitmask"] = double(legacyBitmask);
    o["maxResolution"] = QJsonArray{maxResolution.width(), maxResolution.height()};
    o["video"] = QJsonArray::fromStringList(videoFormats);
    o["audio"] = QJsonArray::fromStringList(audioFormats);
    o["audioCodecs"] = QJsonArray::fromStringList(audioCodecs);
    o["analyticHostname"] = analyticHostname;
    if (!analyticDongleAddress.isEmpty())
        o["analyticDongleAddress"] = analyticDongleAddress;
    o["parameters"] = mapToJson(parameters);
    o["passcode"] = passcode;
    return o;
}

KwRemoteHost::KwRemoteHost(const KwDeviceRecord &r)
    : m_type(r.model), m_family(r.family), m_address(r.ipAddress), m_webPort(r.webPort)
{
}

QUrl KwRemoteHost::webRootHost() const
{
    // Without an address or a port the result is an empty URL, so callers should test for that
    // before use.
    if (m_address.isEmpty() || m_webPort == 0)
        return {};
    QUrl u;
    u.setScheme(QStringLiteral("http"));
    u.setHost(m_address);
    u.setPort(m_webPort);
    return u;
}

// The remote host is built from m_record because the parameter has been moved from by then. This
// needs m_record declared before m_remoteHost in the class, since members initialise in
// declaration order.
KwPrototypeDevice::KwPrototypeDevice(KwDeviceRecord record)
    : m_record(std::move(record)), m_remoteHost(std::make_shared<KwRemoteHost>(m_record))
{
}

std::optional<QVariantMap> KwPrototypeDevice::bitmaskDictionary() const
{
    // An absent service map is told apart from one that lacks a service; the legacy bits are not
    // consulted here.
    if (m_record.services.isEmpty())
        return std::nullopt;
    return m_record.services;
}

// The order is part of the announcement format: add new keys at the end, as one inserted earlier
// would shift the meaning of the bits after it.
QStringList KwLegacyBitmaskKeys()
{
    // Bit i of the legacy announcement stands for the i-th key below.
    return {kRemoteServiceTavlo,   kRemoteServiceMusic,  kRemoteServiceVideo,
            kRemoteServiceZyNote,  kRemoteServiceZyKeep, kRemoteServiceZyBoard,
            kRemoteServiceOrvex,   kRemoteServiceDrennel, kRemoteServiceZyAir,
            kRemoteServiceComment, kRemoteServiceSetting, kRemoteServiceUpdate,
            kRemoteServiceSplitScreen, kRemoteServiceFirmwareOTA};
}

QVariantMap KwPrototypeDevice::convertedLegacyBitmask() const
{
    QVariantMap out;
    const QStringList keys = KwLegacyBitmaskKeys();
    for (int i = 0; i < keys.size(); ++i) {
        // A mask of 5 has bits 0 and 2 set and so yields the Tavlo and Video keys. Bits past the
        // end of the list are ignored.
        if (m_record.legacyBitmask & (qint64(1) << i))
            out.insert(keys[i], kRemoteServiceEnable);
    }
    return out;
}

QString KwPrototypeDevice::analyticHostname() const
{
    if (!m_record.analyticHostname.isEmpty())
        return m_record.analyticHostname;
    return m_record.hostName.isEmpty() ? m_record.name : m_record.hostName;
}

std::optional<QString> KwPrototypeDevice::analyticDongleAddress() const
{
    if (m_record.analyticDongleAddress.isEmpty())
        return std::nullopt;
    return m_record.analyticDongleAddress;
}

bool KwPrototypeDevice::isEqual(const KwPrototypeDevice &other) const
{
    // Name, address and ports are left out, so a receiver that returns at a new address still
    // compares equal.
    return m_record.deviceClass == other.m_record.deviceClass && m_record.deviceId == other.m_record.deviceId;
}

QByteArray KwPrototypeDevice::archivedData() const
{
    QJsonObject o = m_record.toAnnouncement();
    // Replaces "announce"; unarchive accepts no other type than this one.
    o["type"] = "archive";
    o["class"] = m_record.deviceClass;
    o["ipAddress"] = m_record.ipAddress;
    o["offline"] = m_record.offline;
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

KwDevicePtr KwPrototypeDevice::unarchive(const QByteArray &data)
{
    // Checked before parsing, so oversized data costs no parsing work.
    if (data.size() > 256 * 1024)
        return nullptr;
    const QJsonDocument doc = QJsonDocument::fromJson(data);
    if (!doc.isObject() || doc.object().value("type").toString() != QLatin1String("archive"))
        return nullptr;
    QJsonObject o = doc.object();
    const QString cls = o.value("class").toString();
    // Handled ahead of fromAnnouncement, which would refuse this class. A demo record needs no
    // port and keeps just its id, name and offline flag.
    if (cls == QLatin1String("demo")) {
        KwDeviceRecord r;
        r.deviceClass = cls;
        r.deviceId = o.value("deviceid").toString().left(64);
        r.name = KwPeerText(o.value("name").toString(), 128);
        r.offline = o.value("offline").toBool();
        return make(r);
    }
    // 1 is the lowest port fromAnnouncement accepts; it is a placeholder, not a port to connect
    // to.
    if (o.value("controlPort").toInt() <= 0)
        o["controlPort"] = 1; // a stored record need not carry a live port
    auto r = KwDeviceRecord::fromAnnouncement(o, o.value("ipAddress").toString().left(64));
    if (!r)
        return nullptr;
    return make(*r);
}

QString KwPrototypeDevice::vendorStringFromPlist() { return QStringLiteral("tavlo"); }

KwDevicePtr KwPrototypeDevice::make(const KwDeviceRecord &record)
{
    if (record.deviceClass == QLatin1String("screen"))
        return std::make_shared<KwScreenDevice>(record);
    if (record.deviceClass == QLatin1String("demo"))
        return std::make_shared<KwDemoDevice>(record);
    // Any other class ends up generic; records from fromAnnouncement can only be "generic" or
    // "screen" by now.
    return std::make_shared<KwGenericDevice>(record);
}
