#pragma once
// Synthetic desktop-like pictures for benchmarks and tests of the H.264 path: a light page
// of "text" lines that scrolls by `scroll` pixels per frame, a window title bar, and a
// coloured block that moves across the screen. `noise` adds per-frame grain to every pixel,
// which makes the content hard to compress (used to see rate control at work).
#include "Beamwright/KwPixelBuffer.h"
#include <cstdint>
#include <cstring>

namespace kwh264 {

struct TestPattern
{
    int scroll = 4;     // pixels the page moves per frame
    bool noise = false; // grain on every pixel

    static constexpr int kTitleHeight = 28;
    static constexpr int kLineHeight = 18;

    // Paints frame number `n` into `buffer` (any size).
    void paint(KwPixelBuffer &buffer, std::int64_t n) const
    {
        const int w = buffer.width(), h = buffer.height();
        const std::int64_t offset = n * scroll;
        std::uint32_t seed = std::uint32_t(n * 2654435761u);
        for (int y = 0; y < h; ++y) {
            auto *row = reinterpret_cast<std::uint32_t *>(buffer.row(y));
            if (y < kTitleHeight)
                paintTitleRow(row, w);
            else
                paintPageRow(row, w, y + offset);
        }
        paintBlock(buffer, n);
        if (noise) {
            for (int y = 0; y < h; ++y) {
                std::uint8_t *row = buffer.row(y);
                for (int x = 0; x < w * 4; x += 4) {
                    seed = seed * 1664525u + 1013904223u;
                    const std::uint8_t g = std::uint8_t(seed >> 24) & 0x3f;
                    row[x] ^= g;
                    row[x + 1] ^= g;
                    row[x + 2] ^= g;
                }
            }
        }
    }

    static void paintTitleRow(std::uint32_t *row, int w)
    {
        for (int x = 0; x < w; ++x)
            row[x] = 0xff2d3e50;
    }

    // The row of the page at `pageY` (the page scrolls under the title bar): glyph-like
    // strokes, words of varying length separated by spaces, on lines of kLineHeight rows.
    static void paintPageRow(std::uint32_t *row, int w, std::int64_t pageY)
    {
        const std::int64_t line = pageY / kLineHeight;
        const int inLine = int(pageY % kLineHeight);
        for (int x = 0; x < w; ++x)
            row[x] = 0xfff8f8f8;
        if (inLine < 4 || inLine >= 14)
            return;
        std::uint32_t g = std::uint32_t(line * 40503u + 7u);
        int x = 40;
        while (x < w - 40) {
            g = g * 1103515245u + 12345u;
            const int word = 3 + int((g >> 16) % 9);
            for (int c = 0; c < word && x < w - 40; ++c, x += 8) {
                const std::uint32_t glyph = (g >> (c % 16)) ^ std::uint32_t(c * 0x9e37);
                for (int px = 0; px < 6; ++px) {
                    if ((glyph >> ((px + inLine) % 13)) & 1)
                        row[x + px] = 0xff202020;
                }
            }
            x += 8;
        }
    }

    // The block that moves across the middle of the screen in frame `n`.
    static void paintBlock(KwPixelBuffer &buffer, std::int64_t n)
    {
        const int w = buffer.width(), h = buffer.height();
        const int bw = w / 8, bh = h / 6;
        const int span = w - bw > 0 ? w - bw : 1;
        const int bx = int((n * 12) % (2 * span));
        const int x0 = bx < span ? bx : 2 * span - bx;
        const int y0 = h / 2 - bh / 2;
        for (int y = y0; y < y0 + bh && y < h; ++y) {
            if (y < 0)
                continue;
            auto *row = reinterpret_cast<std::uint32_t *>(buffer.row(y));
            for (int x = x0; x < x0 + bw && x < w; ++x)
                row[x] = 0xff1e88e5 + std::uint32_t((x - x0) & 0x3f);
        }
    }
};

} // namespace kwh264
