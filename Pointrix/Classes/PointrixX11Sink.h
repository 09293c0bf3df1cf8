#pragma once
// The default event sink: posts through XTest on one X connection of our own.
#include "Pointrix/Classes/Pointrix.h"
#include <QLoggingCategory>
#include <mutex>

Q_DECLARE_LOGGING_CATEGORY(lcPointrix)

struct _XDisplay;

class PointrixX11Sink final : public PointrixEventSink
{
public:
    PointrixX11Sink() = default;
    ~PointrixX11Sink() override;

    quint32 openConnection() override;
    void post(quint32 connection, const PointrixEvent &event) override;
    void postScroll(const PointrixEvent &event) override;
    QPointF pointerLocation() override;

    // Wheel steps posted for one scroll at most (each line is one button press and release).
    static constexpr qint64 kMaxWheelSteps = 1000;

private:
    // Opens the display when none is open; null without an X server. Caller holds m_mutex.
    _XDisplay *displayLocked();
    // The display when it also offers XTest; null otherwise. Caller holds m_mutex.
    _XDisplay *xtestDisplayLocked();
    void warnOnce(const char *what);

    std::mutex m_mutex;
    _XDisplay *m_display = nullptr;
    int m_hasXTest = -1; // -1 unknown, 0 no, 1 yes
};
