// The virtual display of the capture session: turned on and off through the framebuffer
// utility, recognised when the display reconfiguration reports it, taken out of mirroring,
// and handed to the caller's block a second later. A reconfiguration that moves, re-modes
// and reshapes the captured display restarts a running capture.
#include "engine/KwAVSessionUtility/KwAVSessionUtility.h"
#include "ImageDataProvider/EngineLog.h"
#include "SolvaneOSXUtility/KwDisplayReconfiguration.h"
#include "SolvaneOSXUtility/KwFramebufferUtility.h"
#include "SolvaneOSXUtility/KwQuartzServiceUtility.h"

namespace {

constexpr quint32 kRestartFlags =
    kKwDisplayMovedFlag | kKwDisplaySetModeFlag | kKwDisplayDesktopShapeChangedFlag; // 0x100A
constexpr auto kCompletionDelay = std::chrono::seconds(1);

void MyDisplayCallBack(quint32 display, quint32 flags, void *context)
{
    static_cast<KwAVSessionUtility *>(context)->screenSettingDidChange(display, flags);
}

} // namespace

struct KwAVSessionUtility::FramebufferState
{
    std::mutex mutex;
    FramebufferBlock completionBlock;
    quint32 framebuffer_service = 0;
    quint32 framebuffer_connect = 0;
    quint32 ourDisplay = 0;
    bool callbackRegistered = false;
};

void KwAVSessionUtility::setupFrameBuffer()
{
    if (!m_framebuffer)
        m_framebuffer = new FramebufferState;
    std::lock_guard lock(m_framebuffer->mutex);
    // One registration and one driver connection for the life of the session: a second
    // registration would deliver every event twice.
    if (!m_framebuffer->callbackRegistered)
        m_framebuffer->callbackRegistered = KwDisplayReconfiguration::registerCallback(&MyDisplayCallBack, this);
    if (m_framebuffer->framebuffer_connect == 0) {
        m_framebuffer->framebuffer_service =
            KwFramebufferUtility::serviceOfFramebuffer(KwFramebufferUtility::kFramebufferDriverName);
        if (m_framebuffer->framebuffer_service != 0)
            m_framebuffer->framebuffer_connect = KwFramebufferUtility::openConnection(m_framebuffer->framebuffer_service);
    }
}

bool KwAVSessionUtility::enableFrameBuffer(FramebufferBlock block)
{
    {
        std::lock_guard lock(m_framebuffer->mutex);
        m_framebuffer->completionBlock = std::move(block);
    }
    setupFrameBuffer();
    quint32 connect = 0;
    {
        std::lock_guard lock(m_framebuffer->mutex);
        connect = m_framebuffer->framebuffer_connect;
    }
    if (!KwFramebufferUtility::setFramebuffer(connect, true)) {
        qCWarning(lcEngine) << "the virtual display could not be turned on";
        return false;
    }
    // A display that was on already changes nothing on the screen, so no reconfiguration
    // reports it: handle it here as having appeared (the block still runs once).
    screenSettingDidChange(KwFramebufferUtility::virtualDisplay(connect),
                           kKwDisplayAddFlag | kKwDisplayDesktopShapeChangedFlag);
    return true;
}

void KwAVSessionUtility::disableFrameBuffer()
{
    quint32 connect = 0;
    {
        std::lock_guard lock(m_framebuffer->mutex);
        connect = m_framebuffer->framebuffer_connect;
    }
    KwFramebufferUtility::setFramebuffer(connect, false);
    std::lock_guard lock(m_framebuffer->mutex);
    m_framebuffer->ourDisplay = 0;
}

void KwAVSessionUtility::screenSettingDidChange(quint32 display, quint32 flags)
{
    if (display == 0)
        return;
    quint32 connect = 0;
    {
        std::lock_guard lock(m_framebuffer->mutex);
        connect = m_framebuffer->framebuffer_connect;
    }
    // The virtual display is the monitor this session made, not any display without a serial.
    const quint32 virtualDisplay = KwFramebufferUtility::virtualDisplay(connect);
    if (virtualDisplay != 0 && display == virtualDisplay
        && display != KwDisplayReconfiguration::mainDisplay()) {
        bool takeOutOfMirroring = false;
        bool schedule = false;
        {
            std::lock_guard lock(m_framebuffer->mutex);
            if (display != m_framebuffer->ourDisplay) {
                m_framebuffer->ourDisplay = display;
                takeOutOfMirroring = true;
            }
            schedule = m_framebuffer->ourDisplay != 0;
        }
        if (takeOutOfMirroring)
            KwQuartzServiceUtility::setDisplay(display, false);
        if (schedule) {
            core::MainQueue::after(kCompletionDelay, [this] {
                FramebufferBlock block;
                quint32 ours = 0;
                {
                    std::lock_guard lock(m_framebuffer->mutex);
                    block = std::move(m_framebuffer->completionBlock);
                    m_framebuffer->completionBlock = nullptr;
                    ours = m_framebuffer->ourDisplay;
                }
                if (block)
                    block(ours);
            });
        }
    }

    if ((flags & kRestartFlags) != kRestartFlags)
        return;
    std::lock_guard lock(m_lock);
    if (!isRunning())
        return;
    const std::optional<AbstractCaptureDevice> device = m_desktopImageProvider->activeVideoDevice();
    if (!device || device->captureDevice() != display)
        return;
    queueRestart(*device);
}

quint32 KwAVSessionUtility::ourDisplay() const
{
    std::lock_guard lock(m_framebuffer->mutex);
    return m_framebuffer->ourDisplay;
}

quint32 KwAVSessionUtility::framebufferService() const
{
    std::lock_guard lock(m_framebuffer->mutex);
    return m_framebuffer->framebuffer_service;
}

quint32 KwAVSessionUtility::framebufferConnect() const
{
    std::lock_guard lock(m_framebuffer->mutex);
    return m_framebuffer->framebuffer_connect;
}
