// BGRA to I420 conversion of 1080p frames with libyuv, beside a plain copy of one frame
// (the physical floor) and a 1080p to 720p scale.
#include "BenchStats.h"
#include "Beamwright/KwH264TestPattern.h"
#include <cstring>
#include <libyuv.h>
#include <vector>

// Paints one picture and runs three operations on it 300 times: copy, conversion, scaling. They
// take turns within each pass, so a slow spell of the machine falls on all three rather than on
// one. Every pass reads the same source and overwrites the same outputs.
int main()
{
    const int w = 1920, h = 1080, runs = 300;
    auto src = KwPixelBuffer::create(w, h);
    kwh264::TestPattern().paint(*src, 1);
    // I420 halves the colour planes both ways: 2,073,600 bytes of Y, and 960 x 540 = 518,400 each
    // for U and V.
    std::vector<std::uint8_t> y(std::size_t(w) * h), u(std::size_t(w / 2) * (h / 2)),
        v(std::size_t(w / 2) * (h / 2));
    std::vector<std::uint8_t> copy(src->dataSize()), scaled(std::size_t(1280) * 720 * 4);
    std::vector<double> tCopy, tConvert, tScale;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        std::memcpy(copy.data(), src->baseAddress(), src->dataSize());
        tCopy.push_back(bench::msSince(t0));
        t0 = std::chrono::steady_clock::now();
        // libyuv's ARGB names a little-endian word, which lies in memory as B, G, R, A.
        libyuv::ARGBToI420(src->baseAddress(), src->bytesPerRow(), y.data(), w, u.data(), w / 2,
                           v.data(), w / 2, w, h);
        tConvert.push_back(bench::msSince(t0));
        t0 = std::chrono::steady_clock::now();
        libyuv::ARGBScale(src->baseAddress(), src->bytesPerRow(), w, h, scaled.data(), 1280 * 4,
                          1280, 720, libyuv::kFilterBilinear);
        tScale.push_back(bench::msSince(t0));
    }
    std::printf("1920x1080 BGRA, %zu bytes a frame, %d runs\n", src->dataSize(), runs);
    bench::print("copy of one frame (floor)", tCopy);
    bench::print("BGRA -> I420 (libyuv)", tConvert);
    bench::print("BGRA 1080p -> 720p scale", tScale);
    return 0;
}
