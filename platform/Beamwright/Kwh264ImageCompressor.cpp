#include "Beamwright/Kwh264ImageCompressor.h"
#include "core/ThreadName.h"
#include "Beamwright/KwH264RateControl.h"
#include "Beamwright/KwH264Timestamp.h"

#include <QLoggingCategory>
#include <QSize>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <x264.h>
}
#include <libyuv.h>

Q_LOGGING_CATEGORY(lcH264, "tavlo.beamwright.h264", QtWarningMsg)

namespace {

constexpr std::int64_t kDefaultMaxBitrate = 33554432;

int evenDown(double v)
{
    int i = int(std::floor(v));
    i &= ~1;
    return std::max(i, 2);
}

struct AlignedFree
{
    void operator()(std::uint8_t *p) const { std::free(p); }
};
using AlignedBytes = std::unique_ptr<std::uint8_t, AlignedFree>;

AlignedBytes alignedBytes(std::size_t n)
{
    return AlignedBytes(static_cast<std::uint8_t *>(std::aligned_alloc(64, (n + 63) & ~std::size_t(63))));
}

// Threads of the encoder itself: x264 slices, and the bands the colour conversion (and the
// comparison with the frame before) is split into.
constexpr int kEncoderThreads = 4;
// Below this many pixels a frame is converted in one piece: waking helpers costs more.
constexpr int kBandedConversionPixels = 640 * 360;
// Each row of the luma plane is compared with the frame before in this many pieces; the share
// of pieces that differ is the share of the picture that changed, for the rate control.
constexpr int kChangePiecesPerRow = 8;

// How many of a plane's rows y0..y1, each in kChangePiecesPerRow pieces, differ between two
// copies of it.
int changedPieces(const std::uint8_t *now, const std::uint8_t *before, int stride, int width, int y0, int y1)
{
    const int piece = (width + kChangePiecesPerRow - 1) / kChangePiecesPerRow;
    int changed = 0;
    for (int y = y0; y < y1; ++y) {
        const std::size_t row = std::size_t(stride) * y;
        for (int x = 0; x < width; x += piece) {
            const std::size_t n = std::size_t(std::min(piece, width - x));
            if (std::memcmp(now + row + x, before + row + x, n) != 0)
                ++changed;
        }
    }
    return changed;
}

// Helpers that run the bands of one job beside the calling thread. The caller takes part:
// bands go to whoever asks first, so a helper that is slow to wake costs nothing but its
// wake-up, and run() returns once every band is done.
class BandHelpers
{
public:
    explicit BandHelpers(int helpers)
    {
        for (int i = 0; i < helpers; ++i)
            m_threads.emplace_back([this] {
                core::setCurrentThreadName(QStringLiteral("h264-band"));
                work();
            });
    }

    ~BandHelpers()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread &t : m_threads)
            t.join();
    }

    BandHelpers(const BandHelpers &) = delete;
    BandHelpers &operator=(const BandHelpers &) = delete;

    // Calls job(band) once for every band in [0, bands), spread over the helpers and the caller.
    // Returns false (and every band ran) when a band failed.
    template<typename Job>
    bool run(int bands, const Job &job)
    {
        std::atomic<bool> ok { true };
        const std::function<void(int)> call = [&](int band) {
            if (!job(band))
                ok = false;
        };
        {
            std::lock_guard lock(m_mutex);
            m_job = &call;
            m_bands = bands;
            m_nextBand = 0;
            m_doneBands = 0;
            ++m_generation;
        }
        m_wake.notify_all();
        runBands(); // the caller takes bands too
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_doneBands == m_bands; });
        m_job = nullptr;
        return ok;
    }

private:
    // Takes bands of the current job until none is left.
    void runBands()
    {
        for (;;) {
            int band;
            const std::function<void(int)> *job;
            {
                std::lock_guard lock(m_mutex);
                if (!m_job || m_nextBand >= m_bands)
                    return;
                band = m_nextBand++;
                job = m_job;
            }
            (*job)(band);
            bool last;
            {
                std::lock_guard lock(m_mutex);
                last = ++m_doneBands == m_bands;
            }
            if (last)
                m_done.notify_all();
        }
    }

    void work()
    {
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_stop || m_generation != seen; });
                if (m_stop)
                    return;
                seen = m_generation;
            }
            runBands();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::vector<std::thread> m_threads;
    const std::function<void(int)> *m_job = nullptr;
    int m_bands = 0;
    int m_nextBand = 0;
    int m_doneBands = 0;
    std::uint64_t m_generation = 0;
    bool m_stop = false;
};

} // namespace

struct Kwh264ImageCompressor::Impl
{
    mutable std::mutex settingsMutex; // guards the settings and the handler
    QSizeF resolution;
    std::int64_t bitrate = 500000;
    std::int64_t maxBitrate = kDefaultMaxBitrate;
    int keyFrameInterval = 15;
    int fps = 30;
    CompletionHandler handler;
    std::int64_t pendingBitrate = -1; // to apply before the next frame
    bool keyFrameRequested = false;

    std::mutex encodeMutex; // guards everything below
    x264_t *encoder = nullptr;
    x264_param_t param {};
    std::unique_ptr<kwh264::RateControl> rateControl;
    int width = 0;
    int height = 0;
    // I420 planes of the encoder's input, two sets in turn so that each frame can be compared
    // with the one before (x264 copies what it is given), and a scaled BGRA frame when sizes
    // differ.
    AlignedBytes planes[2];
    int current = 0; // the set the next frame goes into; the other holds the frame before
    int strideY = 0, strideUV = 0;
    AlignedBytes scaled;
    std::size_t scaledBytes = 0;
    std::unique_ptr<BandHelpers> helpers; // started with the first large frame
    std::int64_t frameNumber = 0;
    std::int64_t rateTime = 0; // the time the rate control last drained to (ns)
    std::int64_t keyFrames = 0;
    std::atomic<std::int64_t> skippedFrames { 0 }; // since the last takeSkippedFrames()
    int framesSinceKey = 0;
    int refreshInterval = 0; // frames a gradual refresh sweeps the picture in; 0: key frames
    std::uint8_t stampPayload[kwh264::kFullStampPayloadSize] {};
    x264_sei_payload_t seiPayload {};

    ~Impl() { closeEncoder(); }

    void closeEncoder()
    {
        if (encoder) {
            x264_encoder_close(encoder);
            encoder = nullptr;
        }
    }

    // x264 encodes each frame at the quantiser our rate control gives it. In constant-quantiser
    // mode x264 keeps quantisers between those of its I, P and B frames, so their ratios are
    // set to span every quantiser the rate control uses.
    static void constantQuantiser(x264_param_t &p)
    {
        constexpr int kMiddle = 36;
        p.rc.i_rc_method = X264_RC_CQP;
        p.rc.i_qp_constant = kMiddle;
        p.rc.f_ip_factor = float(std::exp2((kMiddle - kwh264::RateControl::kFinestQuantiser + 1) / 6.0));
        p.rc.f_pb_factor = float(std::exp2((kwh264::RateControl::kCoarsestQuantiser - kMiddle) / 6.0));
        p.rc.i_vbv_max_bitrate = 0;
        p.rc.i_vbv_buffer_size = 0;
    }

    // Called with encodeMutex held.
    bool open(const QSize &size, std::int64_t rate, int framesPerSecond, int keyint)
    {
        closeEncoder();
        width = size.width();
        height = size.height();
        x264_param_t p;
        if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0)
            return false;
        p.i_log_level = X264_LOG_ERROR;
        // Never X264_THREADS_AUTO: slower here and adds delay.
        p.i_threads = kEncoderThreads;
        p.b_sliced_threads = 1;
        p.i_sync_lookahead = 0;
        p.i_width = width;
        p.i_height = height;
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = std::uint32_t(std::max(framesPerSecond, 1));
        p.i_fps_den = 1;
        p.i_timebase_num = 1;
        p.i_timebase_den = 1000000; // microseconds
        p.b_vfr_input = 0;
        // Key frames come only when we ask for them, so that the rate control knows which
        // frames they are.
        // The picture is refreshed gradually: every key-frame interval a column of intra-coded
        // blocks sweeps across it (x264's periodic intra refresh; the frame that starts a sweep
        // carries the parameter sets and a recovery point), so no frame is much larger than the
        // others and the picture never goes soft all at once. A whole key frame comes first
        // and when asked for.
        refreshInterval = keyint >= 2 ? keyint : 0;
        p.i_keyint_max = refreshInterval ? refreshInterval : X264_KEYINT_MAX_INFINITE;
        p.i_scenecut_threshold = 0;
        p.i_bframe = 0;
        p.rc.i_lookahead = 0;
        p.rc.b_mb_tree = 0;
        p.b_intra_refresh = refreshInterval ? 1 : 0;
        p.b_repeat_headers = 1; // SPS and PPS in front of every key frame
        p.b_annexb = 1;
        p.b_aud = 0;
        constantQuantiser(p);
        encoder = x264_encoder_open(&p);
        if (!encoder) {
            qCWarning(lcH264) << "x264 refused" << width << "x" << height << "at" << rate;
            return false;
        }
        param = p;
        rateControl = std::make_unique<kwh264::RateControl>(rate, framesPerSecond, std::int64_t(width) * height);
        rateControl->setRefreshInterval(refreshInterval);
        strideY = (width + 63) & ~63;
        strideUV = ((width / 2) + 63) & ~63;
        const std::size_t bytes = std::size_t(strideY) * height + 2 * std::size_t(strideUV) * (height / 2);
        planes[0] = alignedBytes(bytes);
        planes[1] = alignedBytes(bytes);
        current = 0;
        frameNumber = 0;
        rateTime = 0;
        keyFrames = 0;
        framesSinceKey = 0;
        return planes[0] != nullptr && planes[1] != nullptr;
    }
};

Kwh264ImageCompressor::Kwh264ImageCompressor() : d(std::make_unique<Impl>()) {}
Kwh264ImageCompressor::~Kwh264ImageCompressor() = default;

QSizeF Kwh264ImageCompressor::resolution() const
{
    std::lock_guard lock(d->settingsMutex);
    return d->resolution;
}

void Kwh264ImageCompressor::setResolution(const QSizeF &resolution)
{
    std::lock_guard lock(d->settingsMutex);
    d->resolution = QSizeF(std::max(0.0, resolution.width()), std::max(0.0, resolution.height()));
}

QSize Kwh264ImageCompressor::encodedSize() const
{
    std::lock_guard lock(d->encodeMutex);
    return d->encoder ? QSize(d->width, d->height) : QSize();
}

std::int64_t Kwh264ImageCompressor::bitrate() const
{
    std::lock_guard lock(d->settingsMutex);
    return d->bitrate;
}

void Kwh264ImageCompressor::setBitrate(std::int64_t bitsPerSecond)
{
    std::lock_guard lock(d->settingsMutex);
    d->bitrate = std::max(bitsPerSecond, kMinimumBitrate);
}

std::int64_t Kwh264ImageCompressor::maxBitrate() const
{
    std::lock_guard lock(d->settingsMutex);
    return d->maxBitrate;
}

void Kwh264ImageCompressor::setMaxBitrate(std::int64_t bitsPerSecond)
{
    std::lock_guard lock(d->settingsMutex);
    d->maxBitrate = std::max(bitsPerSecond, kMinimumBitrate);
}

int Kwh264ImageCompressor::keyFrameInterval() const
{
    std::lock_guard lock(d->settingsMutex);
    return d->keyFrameInterval;
}

void Kwh264ImageCompressor::setKeyFrameInterval(int frames)
{
    std::lock_guard lock(d->settingsMutex);
    d->keyFrameInterval = std::max(frames, 1);
}

int Kwh264ImageCompressor::fps() const
{
    std::lock_guard lock(d->settingsMutex);
    return d->fps;
}

void Kwh264ImageCompressor::setFps(int framesPerSecond)
{
    std::lock_guard lock(d->settingsMutex);
    d->fps = std::clamp(framesPerSecond, 1, 240);
}

bool Kwh264ImageCompressor::setup()
{
    QSizeF res;
    std::int64_t rate;
    int framesPerSecond, keyint;
    {
        std::lock_guard lock(d->settingsMutex);
        res = d->resolution;
        rate = d->bitrate;
        framesPerSecond = d->fps;
        keyint = d->keyFrameInterval;
        d->pendingBitrate = -1;
    }
    std::lock_guard lock(d->encodeMutex);
    if (res.width() < 2 || res.height() < 2) {
        // Sized by the first frame.
        d->closeEncoder();
        d->width = d->height = 0;
        return true;
    }
    return d->open(QSize(evenDown(res.width()), evenDown(res.height())), rate, framesPerSecond, keyint);
}

bool Kwh264ImageCompressor::isSetUp() const
{
    std::lock_guard lock(d->encodeMutex);
    return d->encoder != nullptr;
}

void Kwh264ImageCompressor::setCompletionHandler(CompletionHandler handler)
{
    std::lock_guard lock(d->settingsMutex);
    d->handler = std::move(handler);
}

void Kwh264ImageCompressor::setCompressSessionBitrate(std::int64_t bitsPerSecond)
{
    std::lock_guard lock(d->settingsMutex);
    d->bitrate = std::clamp(bitsPerSecond, kMinimumBitrate, std::max(d->maxBitrate, kMinimumBitrate));
    d->pendingBitrate = d->bitrate;
}

void Kwh264ImageCompressor::requestKeyFrame()
{
    std::lock_guard lock(d->settingsMutex);
    d->keyFrameRequested = true;
}

std::int64_t Kwh264ImageCompressor::encodedFrameCount() const
{
    std::lock_guard lock(d->encodeMutex);
    return d->frameNumber;
}

std::int64_t Kwh264ImageCompressor::takeSkippedFrames()
{
    return d->skippedFrames.exchange(0);
}

std::int64_t Kwh264ImageCompressor::keyFrameCount() const
{
    std::lock_guard lock(d->encodeMutex);
    return d->keyFrames;
}

void Kwh264ImageCompressor::compressRawImage(const KwPixelBufferRef &image, std::int64_t pts,
                                             std::int64_t duration)
{
    CompletionHandler handler;
    std::int64_t newRate;
    bool forceKey;
    QSizeF res;
    std::int64_t rate;
    int keyint, framesPerSecond;
    {
        std::lock_guard lock(d->settingsMutex);
        handler = d->handler;
        newRate = d->pendingBitrate;
        d->pendingBitrate = -1;
        forceKey = d->keyFrameRequested;
        d->keyFrameRequested = false;
        res = d->resolution;
        rate = d->bitrate;
        keyint = d->keyFrameInterval;
        framesPerSecond = d->fps;
    }

    QByteArray out;
    int outWidth = 0, outHeight = 0;
    {
        std::lock_guard lock(d->encodeMutex);
        if (image && image->width() >= 2 && image->height() >= 2) {
            if (!d->encoder) {
                const QSize size = (res.width() >= 2 && res.height() >= 2)
                    ? QSize(evenDown(res.width()), evenDown(res.height()))
                    : QSize(evenDown(image->width()), evenDown(image->height()));
                d->open(size, rate, framesPerSecond, keyint);
            } else if (newRate > 0) {
                d->rateControl->setBitrate(newRate);
            }
        }
        if (d->encoder && image && image->width() >= 2 && image->height() >= 2) {
            const int w = d->width, h = d->height;
            std::uint8_t *y = d->planes[d->current].get();
            const std::uint8_t *previousY = d->frameNumber > 0 ? d->planes[1 - d->current].get() : nullptr;
            std::uint8_t *u = y + std::size_t(d->strideY) * h;
            std::uint8_t *v = u + std::size_t(d->strideUV) * (h / 2);
            const std::uint8_t *src = image->baseAddress();
            const int srcStride = image->bytesPerRow();
            int srcW = image->width(), srcH = image->height();
            bool scale = false;
            bool converted = true;
            if (srcW != w || srcH != h) {
                // An odd source size by one pixel is cropped, anything else is scaled.
                if ((srcW & ~1) == w && (srcH & ~1) == h) {
                    srcW = w;
                    srcH = h;
                } else {
                    scale = true;
                    const std::size_t need = std::size_t(w) * 4 * h;
                    if (d->scaledBytes < need) {
                        d->scaled = alignedBytes(need);
                        d->scaledBytes = d->scaled ? need : 0;
                    }
                    converted = d->scaled != nullptr;
                }
            }
            // The frame is converted in horizontal bands of even height, side by side on the
            // helpers; a scaled frame is scaled band by band just before its conversion, while
            // the band is still in the cache.
            const int bands = std::size_t(w) * h >= std::size_t(kBandedConversionPixels) ? kEncoderThreads : 1;
            std::uint8_t *scaled = d->scaled.get();
            int changedInBand[kEncoderThreads] = {};
            const auto convertBand = [&](int band) {
                const int y0 = (h * band / bands) & ~1;
                const int y1 = band == bands - 1 ? h : (h * (band + 1) / bands) & ~1;
                if (y1 <= y0)
                    return true;
                const std::uint8_t *from = src + std::size_t(srcStride) * y0;
                int fromStride = srcStride;
                if (scale) {
                    if (libyuv::ARGBScaleClip(src, srcStride, srcW, srcH, scaled, w * 4, w, h, 0, y0,
                                              w, y1 - y0, libyuv::kFilterBilinear)
                        != 0)
                        return false;
                    from = scaled + std::size_t(w) * 4 * y0;
                    fromStride = w * 4;
                }
                if (libyuv::ARGBToI420(from, fromStride, y + std::size_t(d->strideY) * y0, d->strideY,
                                       u + std::size_t(d->strideUV) * (y0 / 2), d->strideUV,
                                       v + std::size_t(d->strideUV) * (y0 / 2), d->strideUV, w, y1 - y0)
                    != 0)
                    return false;
                // While the band is still in the cache: how much of it differs from the frame before.
                if (previousY)
                    changedInBand[band] = changedPieces(y, previousY, d->strideY, w, y0, y1);
                return true;
            };
            if (converted) {
                if (bands > 1) {
                    if (!d->helpers)
                        d->helpers = std::make_unique<BandHelpers>(kEncoderThreads - 1);
                    converted = d->helpers->run(bands, convertBand);
                } else {
                    converted = convertBand(0);
                }
            }
            if (converted) {
                x264_picture_t pic;
                x264_picture_init(&pic);
                pic.img.i_csp = X264_CSP_I420;
                pic.img.i_plane = 3;
                pic.img.plane[0] = y;
                pic.img.plane[1] = u;
                pic.img.plane[2] = v;
                pic.img.i_stride[0] = d->strideY;
                pic.img.i_stride[1] = d->strideUV;
                pic.img.i_stride[2] = d->strideUV;
                const std::int64_t frameDuration = duration != kInvalidTime && duration > 0
                    ? duration
                    : 1000000 / std::max(framesPerSecond, 1);
                pic.i_pts = pts != kInvalidTime ? pts : d->frameNumber * frameDuration;
                const bool key = forceKey || d->frameNumber == 0
                    || (!d->refreshInterval && d->framesSinceKey >= std::max(keyint, 1));
                pic.i_type = key ? X264_TYPE_IDR : X264_TYPE_P;
                double changed = 1.0;
                if (previousY) {
                    int pieces = 0;
                    for (int band = 0; band < bands; ++band)
                        pieces += changedInBand[band];
                    changed = double(pieces) / (double(h) * kChangePiecesPerRow);
                }
                const std::int64_t captured = image->captureTime() ? image->captureTime()
                                                                   : KwPixelBuffer::monotonicNanoseconds();
                const std::int64_t sent = image->sendTime() ? image->sendTime() : captured;
                // The frame's share of the bitrate follows the time since the frame before: its
                // capture time; for the same picture handed in again (its stamp not newer), the
                // time it came; without a stamp, one nominal frame interval.
                const std::int64_t stamp = image->captureTime();
                std::int64_t rateTime = d->rateTime + 1000000000LL / std::max(framesPerSecond, 1);
                if (stamp > d->rateTime)
                    rateTime = stamp;
                else if (stamp)
                    rateTime = std::max(d->rateTime, KwPixelBuffer::monotonicNanoseconds());
                d->rateTime = rateTime;
                d->rateControl->advanceTo(rateTime);
                const int framesToKey = key ? 0 : d->refreshInterval ? -1 : std::max(keyint, 1) - d->framesSinceKey;
                int quantiser = d->rateControl->quantiserFor(key, changed, framesToKey);
                if (quantiser == kwh264::RateControl::kSkipFrame) {
                    // Not even the coarsest picture fits what the link has room for: the frame
                    // is left out (the next is compared with the last one encoded), and a key
                    // frame stays due.
                    qCDebug(lcH264).nospace() << "frame skipped" << (key ? " (key)" : "") << " changed "
                                              << changed << ", bucket " << qint64(d->rateControl->fullness() / 8) << " B";
                    ++d->skippedFrames;
                    if (forceKey) {
                        std::lock_guard settingsLock(d->settingsMutex);
                        d->keyFrameRequested = true;
                    }
                } else {
                pic.i_qpplus1 = quantiser + 1;
                kwh264::writeStampPayload({ sent, d->frameNumber, captured }, d->stampPayload);
                d->seiPayload.payload_size = kwh264::kFullStampPayloadSize;
                d->seiPayload.payload_type = 5;
                d->seiPayload.payload = d->stampPayload;
                pic.extra_sei.num_payloads = 1;
                pic.extra_sei.payloads = &d->seiPayload;
                pic.extra_sei.sei_free = nullptr;

                x264_nal_t *nals = nullptr;
                int nalCount = 0;
                x264_picture_t picOut;
                int bytes = x264_encoder_encode(d->encoder, &nals, &nalCount, &pic, &picOut);
                // A key frame that came out larger than the link has room for is encoded again,
                // coarser: nothing refers to it yet, and the receiver only sees the second. (A
                // frame that refers to the one before cannot be taken back.)
                for (int retry = 0; key && bytes > 0 && retry < 2; ++retry) {
                    const int coarser = d->rateControl->retryQuantiser(quantiser, std::int64_t(bytes) * 8);
                    if (coarser == quantiser)
                        break;
                    qCDebug(lcH264).nospace() << "key frame " << d->frameNumber << " at " << quantiser
                                              << " came to " << bytes << " B: again at " << coarser;
                    quantiser = coarser;
                    pic.i_qpplus1 = quantiser + 1;
                    pic.i_type = X264_TYPE_IDR;
                    ++pic.i_pts;
                    bytes = x264_encoder_encode(d->encoder, &nals, &nalCount, &pic, &picOut);
                }
                if (bytes > 0 && nalCount > 0) {
                    // The payloads of one call are contiguous in memory.
                    out = QByteArray(reinterpret_cast<const char *>(nals[0].p_payload), bytes);
                    outWidth = w;
                    outHeight = h;
                    if (picOut.i_type == X264_TYPE_IDR)
                        ++d->keyFrames;
                } else {
                    qCWarning(lcH264) << "encoding failed:" << bytes;
                }
                // For tuning the rate control: QT_LOGGING_RULES="tavlo.beamwright.h264.debug=true".
                qCDebug(lcH264).nospace() << "frame " << d->frameNumber << (key ? " key" : "")
                                          << " changed " << changed << " quantiser " << quantiser
                                          << " predicted " << qint64(d->rateControl->predictedBits(key, quantiser, changed) / 8)
                                          << " B, came to " << bytes << " B, bucket before "
                                          << qint64(d->rateControl->fullness() / 8) << " B";
                d->rateControl->frameDone(key, quantiser, changed, std::int64_t(std::max(bytes, 0)) * 8);
                d->framesSinceKey = key ? 1 : d->framesSinceKey + 1;
                ++d->frameNumber;
                // This frame is the one the next is compared with.
                d->current = 1 - d->current;
                }
            } else {
                qCWarning(lcH264) << "conversion failed for" << image->width() << "x" << image->height();
            }
        }
    }
    if (handler)
        handler(out, outWidth, outHeight);
}
