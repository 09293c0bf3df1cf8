#include "Beamwright/Kwh264ImageCompressor.h"
#include "Beamwright/KwH264Timestamp.h"

#include <QLoggingCategory>
#include <QSize>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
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
    int width = 0;
    int height = 0;
    // I420 planes of the encoder's input and a scaled BGRA frame when sizes differ.
    AlignedBytes planes;
    int strideY = 0, strideUV = 0;
    AlignedBytes scaled;
    std::size_t scaledBytes = 0;
    std::int64_t frameNumber = 0;
    std::int64_t keyFrames = 0;
    std::uint8_t stampPayload[kwh264::kStampPayloadSize] {};
    x264_sei_payload_t seiPayload {};

    ~Impl() { closeEncoder(); }

    void closeEncoder()
    {
        if (encoder) {
            x264_encoder_close(encoder);
            encoder = nullptr;
        }
    }

    static int kbps(std::int64_t bitsPerSecond)
    {
        return int(std::clamp<std::int64_t>(bitsPerSecond / 1000, 1, 2000000));
    }

    void applyRate(x264_param_t &p, std::int64_t bitsPerSecond, int framesPerSecond)
    {
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = kbps(bitsPerSecond);
        p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
        // Three frames' worth of buffer: a key frame may take about three frames' bits, so it
        // neither stalls the link nor costs the encoder much more time than other frames.
        p.rc.i_vbv_buffer_size = std::max(1, p.rc.i_bitrate * 3 / std::max(framesPerSecond, 1));
    }

    // Called with encodeMutex held.
    bool open(const QSize &size, std::int64_t rate, int keyint, int framesPerSecond)
    {
        closeEncoder();
        width = size.width();
        height = size.height();
        x264_param_t p;
        if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0)
            return false;
        p.i_log_level = X264_LOG_ERROR;
        p.i_threads = 4; // never X264_THREADS_AUTO: slower here and adds delay
        p.b_sliced_threads = 1;
        p.i_lookahead_threads = 1;
        p.i_sync_lookahead = 0;
        p.i_width = width;
        p.i_height = height;
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = std::uint32_t(std::max(framesPerSecond, 1));
        p.i_fps_den = 1;
        p.i_timebase_num = 1;
        p.i_timebase_den = 1000000; // microseconds
        p.b_vfr_input = 0;
        p.i_keyint_max = std::max(keyint, 1);
        p.i_keyint_min = 1;
        p.i_scenecut_threshold = 0;
        p.i_bframe = 0;
        p.rc.i_lookahead = 0;
        p.rc.b_mb_tree = 0;
        p.b_intra_refresh = 0;
        p.b_repeat_headers = 1; // SPS and PPS in front of every key frame
        p.b_annexb = 1;
        p.b_aud = 0;
        applyRate(p, rate, framesPerSecond);
        encoder = x264_encoder_open(&p);
        if (!encoder) {
            qCWarning(lcH264) << "x264 refused" << width << "x" << height << "at" << rate;
            return false;
        }
        param = p;
        strideY = (width + 63) & ~63;
        strideUV = ((width / 2) + 63) & ~63;
        planes = alignedBytes(std::size_t(strideY) * height + 2 * std::size_t(strideUV) * (height / 2));
        frameNumber = 0;
        keyFrames = 0;
        return planes != nullptr;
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
    int keyint, framesPerSecond;
    {
        std::lock_guard lock(d->settingsMutex);
        res = d->resolution;
        rate = d->bitrate;
        keyint = d->keyFrameInterval;
        framesPerSecond = d->fps;
        d->pendingBitrate = -1;
    }
    std::lock_guard lock(d->encodeMutex);
    if (res.width() < 2 || res.height() < 2) {
        // Sized by the first frame.
        d->closeEncoder();
        d->width = d->height = 0;
        return true;
    }
    return d->open(QSize(evenDown(res.width()), evenDown(res.height())), rate, keyint, framesPerSecond);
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
                d->open(size, rate, keyint, framesPerSecond);
            } else if (newRate > 0) {
                x264_param_t p = d->param;
                d->applyRate(p, newRate, framesPerSecond);
                if (x264_encoder_reconfig(d->encoder, &p) == 0)
                    d->param = p;
                else
                    qCWarning(lcH264) << "bitrate change refused:" << newRate;
            }
        }
        if (d->encoder && image && image->width() >= 2 && image->height() >= 2) {
            const int w = d->width, h = d->height;
            std::uint8_t *y = d->planes.get();
            std::uint8_t *u = y + std::size_t(d->strideY) * h;
            std::uint8_t *v = u + std::size_t(d->strideUV) * (h / 2);
            const std::uint8_t *src = image->baseAddress();
            int srcStride = image->bytesPerRow();
            int srcW = image->width(), srcH = image->height();
            bool converted = true;
            if (srcW != w || srcH != h) {
                // An odd source size by one pixel is cropped, anything else is scaled.
                if ((srcW & ~1) == w && (srcH & ~1) == h) {
                    srcW = w;
                    srcH = h;
                } else {
                    const std::size_t need = std::size_t(w) * 4 * h;
                    if (d->scaledBytes < need) {
                        d->scaled = alignedBytes(need);
                        d->scaledBytes = d->scaled ? need : 0;
                    }
                    converted = d->scaled
                        && libyuv::ARGBScale(src, srcStride, srcW, srcH, d->scaled.get(), w * 4,
                                             w, h, libyuv::kFilterBilinear)
                            == 0;
                    src = d->scaled.get();
                    srcStride = w * 4;
                    srcW = w;
                    srcH = h;
                }
            }
            converted = converted
                && libyuv::ARGBToI420(src, srcStride, y, d->strideY, u, d->strideUV, v,
                                      d->strideUV, w, h)
                    == 0;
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
                pic.i_type = (forceKey || d->frameNumber == 0) ? X264_TYPE_IDR : X264_TYPE_AUTO;
                const std::int64_t captured = image->captureTime() ? image->captureTime()
                                                                   : KwPixelBuffer::monotonicNanoseconds();
                kwh264::writeStampPayload({ captured, d->frameNumber }, d->stampPayload);
                d->seiPayload.payload_size = kwh264::kStampPayloadSize;
                d->seiPayload.payload_type = 5;
                d->seiPayload.payload = d->stampPayload;
                pic.extra_sei.num_payloads = 1;
                pic.extra_sei.payloads = &d->seiPayload;
                pic.extra_sei.sei_free = nullptr;

                x264_nal_t *nals = nullptr;
                int nalCount = 0;
                x264_picture_t picOut;
                const int bytes = x264_encoder_encode(d->encoder, &nals, &nalCount, &pic, &picOut);
                if (bytes > 0 && nalCount > 0) {
                    // The payloads of one call are contiguous in memory.
                    out = QByteArray(reinterpret_cast<const char *>(nals[0].p_payload), bytes);
                    outWidth = w;
                    outHeight = h;
                    if (picOut.b_keyframe)
                        ++d->keyFrames;
                } else {
                    qCWarning(lcH264) << "encoding failed:" << bytes;
                }
                ++d->frameNumber;
            } else {
                qCWarning(lcH264) << "conversion failed for" << image->width() << "x" << image->height();
            }
        }
    }
    if (handler)
        handler(out, outWidth, outHeight);
}
