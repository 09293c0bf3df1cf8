// Decoding 1080p units made by the kit's compressor, and their conversion to BGRA.
#include "BenchStats.h"
#include "Beamwright/KwH264TestPattern.h"
#include "Beamwright/Kwh264ImageCompressor.h"
#include "ZyScreenService/H264Decoder.h"

// Works in two passes: 300 painted pictures are compressed and their units kept in memory, then
// the units are decoded with two timings each, one for decoding and one for fetching the picture.
// Painting and compressing are over before the first clock starts, so neither counts in the
// results.
int main()
{
    const int w = 1920, h = 1080, frames = 300;
    Kwh264ImageCompressor c;
    c.setResolution(QSizeF(w, h));
    c.setFps(30);
    c.setBitrate(8388608);
    c.setup();
    std::vector<QByteArray> units;
    c.setCompletionHandler([&](const QByteArray &data, int, int) { units.push_back(data); });
    auto buffer = KwPixelBuffer::create(w, h);
    for (int i = 0; i < frames; ++i) {
        kwh264::TestPattern().paint(*buffer, i);
        c.compressRawImage(buffer);
    }
    H264Decoder decoder;
    std::vector<double> tDecode, tConvert;
    for (const auto &u : units) {
        auto t0 = std::chrono::steady_clock::now();
        // Units go in the order they were produced, as H.264 pictures between key frames are
        // predicted from earlier ones.
        decoder.decode(u);
        tDecode.push_back(bench::msSince(t0));
        t0 = std::chrono::steady_clock::now();
        auto image = decoder.currentImage();
        tConvert.push_back(bench::msSince(t0));
    }
    std::printf("1920x1080, %d units, %lld decoded, %lld failed\n", frames,
                (long long)decoder.decodedFrames(), (long long)decoder.failedUnits());
    bench::print("decode per unit", tDecode);
    bench::print("I420 -> BGRA per picture", tConvert);
    return 0;
}
