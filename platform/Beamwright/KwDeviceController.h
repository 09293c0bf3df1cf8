#pragma once
// The process-wide device controller: scanner registrations, discovery, the discovered devices
// in discovery order, connecting to one receiver, the connected device (the offline placeholder
// until a receiver connects, and again after a loss) and its transmitter.
//
// Discovery sends UDP probes (PROTOCOL.md) to every interface's broadcast address (127.255.255.255
// included) and to configured unicast targets; KwDiscoverySettings limits where probes go so
// tests send nothing to the LAN. The environment variables TAVLO_DISCOVERY_PORT,
// TAVLO_DISCOVERY_TARGETS (comma-separated addresses) and TAVLO_DISCOVERY_LOOPBACK_ONLY=1 give the
// initial settings.
//
// Threads: the delegate, the listeners and the callbacks are called on the kit's network
// thread. Every method may be called from any thread. Delegates and listeners are not owned.
#include "Beamwright/KwDataTransmitter.h"
#include "Beamwright/KwDevice.h"
#include "core/Error.h"
#include <QList>
#include <QString>
#include <functional>
#include <memory>

class KwDeviceController;

class KwDeviceControllerDelegate
{
public:
    virtual ~KwDeviceControllerDelegate() = default;
    virtual void foundNewDevice(KwDeviceController *controller, KwDevicePtr device) {}
    virtual void deviceDisappeared(KwDeviceController *controller, KwDevicePtr device) {}
};

class KwDeviceControllerListener
{
public:
    virtual ~KwDeviceControllerListener() = default;
    virtual void connectedDeviceDidChange(KwDeviceController *controller, KwDataTransmitterPtr transmitter,
                                          KwDevicePtr newConnectedDevice) = 0;
};

using KwDevicePredicate = std::function<bool(const KwPrototypeDevice &)>;

enum class KwScannerClass { KwGenericDeviceScanner, KwDemoDeviceScanner };
enum class KwTransmitterClass { KwGenericDeviceDataTransmitter, KwScreenDataTransmitter, KwDemoDataTransmitter };
enum class KwDeviceClass { KwGenericDevice, KwScreenDevice, KwDemoDevice };

class KwGenericDeviceScanner
{
public:
    // Receivers of this application's vendor ("tavlo").
    static KwDevicePredicate tavloSummitPredicate();
    static KwDevicePredicate tavloSummitPredicate(const QString &vendor);
};

class KwDemoDeviceScanner
{
public:
    // The offline placeholder: one object for the process.
    static KwDevicePtr offlineDevice();
    static KwDevicePredicate demoDeviceOnlyPredicate();
};

struct KwDiscoverySettings
{
    quint16 port = 48690;
    bool broadcastAllInterfaces = true; // every interface's broadcast address
    bool broadcastLoopback = true;      // 127.255.255.255
    QStringList unicastTargets;         // "a.b.c.d" or "a.b.c.d:port"
    int probeIntervalMs = 1000;
    int vanishAfterMs = 3500;
    QString bindAddress;                // empty: any
};

class KwDeviceController
{
public:
    using ConnectionCallback = std::function<void(KwDevicePtr device, const core::OptionalError &error)>;

    static KwDeviceController &sharedDeviceController();

    void setDiscoverySettings(const KwDiscoverySettings &settings);
    KwDiscoverySettings discoverySettings() const;

    void registerScanner(KwScannerClass scanner, KwDevicePredicate predicate, KwTransmitterClass transmitter,
                         KwDeviceClass forDeviceClass);
    void registerScanner(KwScannerClass scanner, KwTransmitterClass transmitter, KwDeviceClass forDeviceClass);
    void unregisterAllScannerForAllDevices();

    void startScan();
    void stopScan();
    bool isScanning() const;
    QList<KwDevicePtr> discoveredDevices() const;

    void setDelegate(KwDeviceControllerDelegate *delegate);
    KwDeviceControllerDelegate *delegate() const;
    void addDeviceEventListener(KwDeviceControllerListener *listener);
    void removeDeviceEventListener(KwDeviceControllerListener *listener);

    // Connects asynchronously; the connection callback is answered once (error empty on
    // success). A device of a class without a registration fails.
    void connect(KwDevicePtr device);
    void setConnectionCallback(ConnectionCallback callback);
    KwDevicePtr connectedDevice() const;
    bool isDeviceConnected() const;
    KwDataTransmitterPtr transmitter() const;

    // Wireless display of the connected receiver with the join-code prompt; the start callback
    // gets the result once, the disconnect callback runs when the receiver ends the display.
    void setWifiDisplayStartCallback(std::function<void(const core::OptionalError &)> callback);
    void setWifiDisplayDisconnectCallback(std::function<void()> callback);
    void startWifiDisplay(std::shared_ptr<PasscodeProtocol> prompt);
    void stopWifiDisplay();

    // The name this sender gives receivers (kTavloPreferenceHostName, else the machine's).
    static QString senderHostName();

    // Test hook: drops every device, the connection and the registrations.
    void resetForTesting();

private:
    KwDeviceController();
    struct Impl;
    Impl *d;
};
