#pragma once
// A short-lived, synchronous PulseAudio client for switching outputs: every call waits for
// the server's answer. One object per task; not for use from PulseAudio's own threads.
#include <QList>
#include <QString>
#include <cstdint>
#include <memory>

namespace solvane {

struct PulseSink
{
    std::uint32_t index = 0;
    QString name;
    QString description;
    std::uint32_t ownerModule = 0xFFFFFFFFu;
    // Its volume as the server counts it (65536 is 100 %), the average over its channels.
    std::uint32_t volume = 0;
    std::uint8_t channels = 0;
    bool muted = false;
};

struct PulseSinkInput
{
    std::uint32_t index = 0;
    std::uint32_t sink = 0;
    QString name;
};

struct PulseModule
{
    std::uint32_t index = 0;
    QString name;
    QString argument;
};

class PulseControl
{
public:
    // Connects to the default server; null when none answers.
    static std::unique_ptr<PulseControl> connect();
    ~PulseControl();
    PulseControl(const PulseControl &) = delete;
    PulseControl &operator=(const PulseControl &) = delete;

    QString defaultSink();
    QList<PulseSink> sinks();
    QList<PulseSinkInput> sinkInputs();
    QList<PulseModule> modules();

    // The module index, or 0xFFFFFFFF on failure.
    std::uint32_t loadModule(const QString &name, const QString &argument);
    bool unloadModule(std::uint32_t index);
    bool setDefaultSink(const QString &name);
    bool moveSinkInput(std::uint32_t input, const QString &sink);
    // Every channel of the sink at `volume` (65536 is 100 %), or its mute switch.
    bool setSinkVolume(const PulseSink &sink, std::uint32_t volume);
    bool setSinkMute(std::uint32_t sink, bool muted);

    QString lastError() const;

private:
    PulseControl();
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace solvane
