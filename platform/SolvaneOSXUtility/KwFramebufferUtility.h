#pragma once
// The virtual display. On this platform the "driver" is the X server's RandR (1.5 or later):
// enabling adds a monitor without outputs, named "TAVLO-VIRTUAL", beside the main monitor
// inside the X screen (the screen is grown when it is too small and shrunk back when the
// monitor goes), never overlapping another monitor, so it extends the desktop instead of
// mirroring it. Its display identifier is the monitor's name atom, as for every display.
//
// Handles follow the driver's model: a service (the server offers virtual monitors), then a
// connection to it (an X connection of our own), then enable and disable on the connection.
// Handle 0 means none. Every function is thread-safe.
#include <QLoggingCategory>
#include <QRect>
#include <QString>

Q_DECLARE_LOGGING_CATEGORY(lcSolvaneDisplay)

class KwFramebufferUtility
{
public:
    static inline const QString kFramebufferDriverName = QStringLiteral("myframebuffer_driver");
    static inline const QString kVirtualMonitorName = QStringLiteral("TAVLO-VIRTUAL");
    static constexpr int kVirtualWidth = 1920;
    static constexpr int kVirtualHeight = 1080;

    // The service of the named driver; 0 when the name is not ours or the X server offers no
    // virtual monitors.
    static quint32 serviceOfFramebuffer(const QString &driverName);
    static bool isFramebufferInstalled(const QString &driverName);
    // A connection to the service; 0 on failure.
    static quint32 openConnection(quint32 service);
    static void closeConnection(quint32 connect);

    // Adds (true) or removes (false) the virtual display. False for connection 0 or when the
    // server refused (no room inside the largest screen, for example).
    static bool setFramebuffer(quint32 connect, bool enable);

    // The identifier of the virtual display made through the connection, 0 while none.
    static quint32 virtualDisplay(quint32 connect);
    // Where it lies on the screen (empty while none).
    static QRect virtualDisplayBounds(quint32 connect);
};
