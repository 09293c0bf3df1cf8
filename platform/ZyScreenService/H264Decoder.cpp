#include "ZyScreenService/H264Decoder.h"

#include <QLoggingCategory>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}
#include <libyuv.h>

Q_LOGGING_CATEGORY(lcDecoder, "tavlo.zyscreen.decoder", QtWarningMsg)

namespace {

// The largest picture H.264 allows (level 6.2: 139264 macroblocks, 8192x4352). A parameter set
// may claim far more (16000x16000 fits in a hundred bytes); such a picture would cost gigabytes
// here and in the BGRA conversion, so it is refused like any other unit that does not decode.
constexpr std::int64_t kMaxPicturePixels = 139264 * 256;
// Pictures are handed on as pixel buffers, which are at most this wide and high; H.264 allows
// a little more (16880), a picture we could not hand on is refused like one that failed.
constexpr int kMaxPictureSide = 16384;

// Recycles BGRA buffers of one size: a buffer handed out returns to the pool when its last
// reference goes, as long as the pool exists.
struct BufferPool
{
    std::mutex mutex;
    int width = 0, height = 0, stride = 0;
    std::vector<std::uint8_t *> free;

    ~BufferPool() { clear(); }
    void clear()
    {
        for (auto *p : free)
            std::free(p);
        free.clear();
    }
};

KwPixelBufferRef takeBuffer(const std::shared_ptr<BufferPool> &pool, int w, int h)
{
    std::uint8_t *mem = nullptr;
    int stride = 0;
    {
        std::lock_guard lock(pool->mutex);
        if (pool->width != w || pool->height != h) {
            pool->clear();
            pool->width = w;
            pool->height = h;
            pool->stride = (w * 4 + 63) & ~63;
        }
        stride = pool->stride;
        if (!pool->free.empty()) {
            mem = pool->free.back();
            pool->free.pop_back();
        }
    }
    if (!mem)
        mem = static_cast<std::uint8_t *>(std::aligned_alloc(64, std::size_t(stride) * h));
    if (!mem)
        return nullptr;
    std::weak_ptr<BufferPool> weak = pool;
    auto buffer = KwPixelBuffer::wrap(mem, w, h, stride, [weak, w, h](std::uint8_t *p) {
        if (auto pool = weak.lock()) {
            std::lock_guard lock(pool->mutex);
            if (pool->width == w && pool->height == h && pool->free.size() < 4) {
                pool->free.push_back(p);
                return;
            }
        }
        std::free(p);
    });
    if (!buffer) // a geometry no pixel buffer takes: the memory is still ours
        std::free(mem);
    return buffer;
}

} // namespace

struct H264Decoder::Impl
{
    const AVCodec *codec = nullptr;
    AVCodecContext *context = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;   // scratch for receive_frame
    AVFrame *current = nullptr; // the current picture
    bool hasCurrent = false;
    std::int64_t decoded = 0;
    std::int64_t failed = 0;
    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();

    void open()
    {
        codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec)
            return;
        context = avcodec_alloc_context3(codec);
        if (!context)
            return;
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context->flags2 |= AV_CODEC_FLAG2_FAST;
        context->thread_count = 4;
        context->thread_type = FF_THREAD_SLICE; // frame threads would add frames of delay
        context->max_pixels = kMaxPicturePixels;
        if (avcodec_open2(context, codec, nullptr) < 0) {
            avcodec_free_context(&context);
            return;
        }
    }

    void close()
    {
        if (context)
            avcodec_free_context(&context);
    }

    Impl()
    {
        av_log_set_level(AV_LOG_FATAL);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        current = av_frame_alloc();
        open();
    }

    ~Impl()
    {
        close();
        av_packet_free(&packet);
        av_frame_free(&frame);
        av_frame_free(&current);
    }

    bool convert(KwPixelBuffer &target) const
    {
        const AVFrame *f = current;
        if (!hasCurrent)
            return false;
        if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
            qCWarning(lcDecoder) << "unsupported picture format" << f->format;
            return false;
        }
        if (target.width() == f->width && target.height() == f->height) {
            return libyuv::I420ToARGB(f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                                      f->data[2], f->linesize[2], target.baseAddress(),
                                      target.bytesPerRow(), f->width, f->height)
                == 0;
        }
        // Scale in I420 first (cheaper), then convert.
        const int w = target.width(), h = target.height();
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        std::vector<std::uint8_t> tmp(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
        std::uint8_t *y = tmp.data(), *u = y + std::size_t(w) * h, *v = u + std::size_t(cw) * ch;
        if (libyuv::I420Scale(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                              f->linesize[2], f->width, f->height, y, w, u, cw, v, cw, w, h,
                              libyuv::kFilterBilinear)
            != 0)
            return false;
        return libyuv::I420ToARGB(y, w, u, cw, v, cw, target.baseAddress(), target.bytesPerRow(),
                                  w, h)
            == 0;
    }
};

H264Decoder::H264Decoder() : d(std::make_unique<Impl>()) {}
H264Decoder::~H264Decoder() = default;

bool H264Decoder::isValid() const { return d->context != nullptr; }

bool H264Decoder::decode(const QByteArray &unit)
{
    return decode(reinterpret_cast<const std::uint8_t *>(unit.constData()), std::size_t(unit.size()));
}

bool H264Decoder::decode(const std::uint8_t *data, std::size_t size)
{
    if (!d->context || !data || size == 0 || size > 64 * 1024 * 1024)
        return false;
    // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE past the end: give it a padded copy.
    if (av_new_packet(d->packet, int(size)) < 0)
        return false;
    std::memcpy(d->packet->data, data, size);
    int rc = avcodec_send_packet(d->context, d->packet);
    av_packet_unref(d->packet);
    if (rc < 0) {
        ++d->failed;
        return false;
    }
    bool produced = false;
    for (;;) {
        rc = avcodec_receive_frame(d->context, d->frame);
        if (rc != 0)
            break;
        if (d->frame->width > kMaxPictureSide || d->frame->height > kMaxPictureSide) {
            av_frame_unref(d->frame);
            ++d->failed;
            continue;
        }
        if (d->frame->decode_error_flags)
            ++d->failed;
        av_frame_unref(d->current);
        av_frame_move_ref(d->current, d->frame);
        d->hasCurrent = true;
        ++d->decoded;
        produced = true;
    }
    if (!produced && rc != AVERROR(EAGAIN))
        ++d->failed;
    return produced;
}

QSize H264Decoder::frameSize() const
{
    return d->hasCurrent ? QSize(d->current->width, d->current->height) : QSize();
}

KwPixelBufferRef H264Decoder::currentImage()
{
    if (!d->hasCurrent)
        return nullptr;
    auto buffer = takeBuffer(d->pool, d->current->width, d->current->height);
    if (!buffer || !d->convert(*buffer))
        return nullptr;
    return buffer;
}

bool H264Decoder::renderInto(KwPixelBuffer &target) { return d->convert(target); }

std::int64_t H264Decoder::decodedFrames() const { return d->decoded; }
std::int64_t H264Decoder::failedUnits() const { return d->failed; }

void H264Decoder::reset()
{
    d->close();
    av_frame_unref(d->current);
    d->hasCurrent = false;
    d->open();
}
