#pragma once
// Test helpers for audio: a sine tone played into a PulseAudio sink on a thread of its own,
// and the strength of one frequency in interleaved 16-bit stereo (Goertzel).
#include <QByteArray>
#include <QString>
#include <atomic>
#include <cmath>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <thread>
#include <vector>

namespace tonetest {

// Whether a PulseAudio server answers.
inline bool serverAvailable()
{
    pa_sample_spec spec {PA_SAMPLE_S16LE, 48000, 2};
    int error = 0;
    pa_simple *s = pa_simple_new(nullptr, "tavlo-test-probe", PA_STREAM_PLAYBACK, nullptr, "probe",
                                 &spec, nullptr, nullptr, &error);
    if (s)
        pa_simple_free(s);
    return s != nullptr;
}

// Plays a sine of `frequency` Hz (amplitude 0.5) into `sink` (empty: the default sink)
// until destroyed.
class TonePlayer
{
public:
    explicit TonePlayer(double frequency, const QString &sink = {}) : m_frequency(frequency)
    {
        const QByteArray sinkName = sink.toUtf8();
        m_thread = std::thread([this, sinkName] { run(sinkName); });
    }
    ~TonePlayer()
    {
        m_stop = true;
        m_thread.join();
    }
    bool started() const { return m_started.load(); }

private:
    void run(const QByteArray &sink)
    {
        pa_sample_spec spec {PA_SAMPLE_S16LE, 48000, 2};
        pa_buffer_attr attr {};
        attr.maxlength = std::uint32_t(-1);
        attr.tlength = 48000 * 4 / 20; // 50 ms
        attr.prebuf = std::uint32_t(-1);
        attr.minreq = std::uint32_t(-1);
        attr.fragsize = std::uint32_t(-1);
        int error = 0;
        pa_simple *s = pa_simple_new(nullptr, "tavlo-test-tone", PA_STREAM_PLAYBACK,
                                     sink.isEmpty() ? nullptr : sink.constData(), "tone", &spec,
                                     nullptr, &attr, &error);
        if (!s)
            return;
        m_started = true;
        std::vector<std::int16_t> chunk(480 * 2);
        quint64 n = 0;
        while (!m_stop) {
            for (int i = 0; i < 480; ++i, ++n) {
                const auto v = std::int16_t(16383 * std::sin(2 * M_PI * m_frequency * double(n) / 48000));
                chunk[2 * i] = chunk[2 * i + 1] = v;
            }
            if (pa_simple_write(s, chunk.data(), chunk.size() * 2, &error) < 0)
                break;
        }
        pa_simple_free(s);
    }

    double m_frequency;
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_started {false};
    std::thread m_thread;
};

// Power of `frequency` in the left channel of interleaved 16-bit stereo at `rate`,
// normalised by the number of frames (a full-scale sine gives about 0.25).
inline double tonePower(const QByteArray &pcm, double frequency, double rate = 48000)
{
    const auto *samples = reinterpret_cast<const std::int16_t *>(pcm.constData());
    const qsizetype frames = pcm.size() / 4;
    if (frames == 0)
        return 0;
    const double w = 2 * M_PI * frequency / rate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (qsizetype i = 0; i < frames; ++i) {
        const double s0 = samples[2 * i] / 32768.0 + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return power / (double(frames) * double(frames));
}

// The strongest frequency between `from` and `to` Hz in steps of `step` Hz.
inline double dominantFrequency(const QByteArray &pcm, double from = 100, double to = 4000,
                                double step = 10)
{
    double best = 0, bestPower = -1;
    for (double f = from; f <= to; f += step) {
        const double p = tonePower(pcm, f);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

} // namespace tonetest
