#include "ScreenReceiver/SystemVolumeControl.h"
#include "ScreenReceiver/ScreenReceiverLog.h"
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <cmath>

namespace {
constexpr int kTimeoutMs = 3000;
constexpr double kVolumeNorm = 65536.0; // the server's 100 %

// Runs the sound server's client with fixed arguments (no shell); its output, or nullopt.
std::optional<QString> pactl(const QStringList &arguments)
{
    QProcess p;
    p.setProgram(QStringLiteral("pactl"));
    p.setArguments(arguments);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    // Plain, untranslated output whatever the user's language.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    p.setProcessEnvironment(env);
    p.start();
    if (!p.waitForStarted(kTimeoutMs)) {
        qCDebug(lcScreenReceiver) << "pactl cannot run:" << p.errorString();
        return std::nullopt;
    }
    if (!p.waitForFinished(kTimeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        qCWarning(lcScreenReceiver) << "pactl did not answer:" << arguments;
        return std::nullopt;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qCDebug(lcScreenReceiver) << "pactl" << arguments << "failed:" << p.readAllStandardError().trimmed();
        return std::nullopt;
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString sinkArgument(std::uint32_t device) { return QString::number(device - 1); }
} // namespace

std::uint32_t SystemVolumeControl::defaultOutputDeviceID()
{
    const auto name = pactl({QStringLiteral("get-default-sink")});
    if (!name)
        return 0;
    const QString wanted = name->trimmed();
    if (wanted.isEmpty())
        return 0;
    const auto sinks = pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sinks")});
    if (!sinks)
        return 0;
    for (const QString &line : sinks->split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 2 || fields.at(1) != wanted)
            continue;
        bool ok = false;
        const uint index = fields.at(0).toUInt(&ok);
        if (ok && index < 0xFFFFFFFEu)
            return std::uint32_t(index) + 1;
    }
    return 0;
}

float SystemVolumeControl::volume()
{
    const std::uint32_t device = defaultOutputDeviceID();
    if (device == 0)
        return 0.f;
    const auto out = pactl({QStringLiteral("get-sink-volume"), sinkArgument(device)});
    if (!out)
        return 0.f;
    // "Volume: front-left: 32768 /  50% / -18.06 dB,   front-right: 32768 /  50% / ..."
    static const QRegularExpression channel(QStringLiteral(":\\s*(\\d+)\\s*/"));
    double sum = 0;
    int channels = 0;
    auto it = channel.globalMatch(out->section(QLatin1Char('\n'), 0, 0));
    while (it.hasNext()) {
        sum += it.next().captured(1).toDouble();
        ++channels;
    }
    if (channels == 0)
        return 0.f;
    const double v = sum / channels / kVolumeNorm;
    if (!std::isfinite(v) || v < 0)
        return 0.f;
    // An amplified sink is at least at full volume: a step up then changes nothing, a step
    // down lands just below full.
    return float(std::min(v, 1.0));
}

void SystemVolumeControl::setVolume(float volume)
{
    if (!(volume >= 0.f && volume <= 1.f))
        return;
    const std::uint32_t device = defaultOutputDeviceID();
    if (device == 0)
        return;
    if (volume < kMuteThreshold) {
        pactl({QStringLiteral("set-sink-mute"), sinkArgument(device), QStringLiteral("1")});
        return;
    }
    const qint64 raw = qint64(std::lround(double(volume) * kVolumeNorm));
    if (!pactl({QStringLiteral("set-sink-volume"), sinkArgument(device), QString::number(raw)}))
        return;
    pactl({QStringLiteral("set-sink-mute"), sinkArgument(device), QStringLiteral("0")});
}
