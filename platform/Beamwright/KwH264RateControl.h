#pragma once
// Frame-level rate control of the H.264 compressor.
//
// The encoder runs at a quantiser chosen here for each frame, which spares it the per-frame
// analysis its own rate control makes and lets a screen that needs few bits stay sharp and
// cheap. The bits a frame may spend come from a leaky bucket that stands for the link: it
// fills with each frame's bits and drains at the bitrate over the time between the frames'
// capture stamps, so the output keeps to the bitrate whatever rate frames come at (the
// nominal frame rate only sizes the bucket and the first frame's share). Its capacity is
// three nominal frame budgets (bitrate / frame rate), so that no frame, a key frame included,
// waits behind more than that on the link. A frame's quantiser is the finest one (never finer
// than kFinestQuantiser) whose predicted size fits what the bucket allows; when not even the
// coarsest fits the room left, the frame is skipped (kSkipFrame) rather than sent late. Only
// a frame whose coarsest size exceeds the whole bucket goes beyond it, and only once the
// bucket is empty: without it the picture could never change again.
//
// The frames steer what waits on the link towards little (a standing queue delays every
// frame), and before a planned key frame towards empty, so that the key frame has the whole
// bucket. With a gradual refresh (setRefreshInterval) no key frame is planned: each frame
// also pays for its share of the picture coded afresh, predicted as that share of what a key
// frame costs at its quantiser.
//
// Predictions come from the last frames of the same kind, scaled by the quantiser (the size
// roughly halves every kHalvingStep steps). A frame other than a key frame costs what changed
// since the frame before (a screen is mostly still: the share of the picture that changed
// scales it) plus, when it is finer than the picture it follows, putting back the detail of
// what did not change: about what a key frame costs at the finer quantiser less what it cost
// at the picture's, corrected by how far such frames came from that estimate so far. So after
// a coarse key frame the detail comes back as fast as the bucket allows, without a frame that
// overruns it.
#include <algorithm>
#include <cstdint>

namespace kwh264 {

class RateControl
{
public:
    static constexpr int kFinestQuantiser = 20;
    static constexpr int kCoarsestQuantiser = 51;
    static constexpr double kHalvingStep = 8.0;
    // Frame budgets the bucket holds.
    static constexpr double kBucketFrames = 3.0;
    // What quantiserFor() answers for a frame that does not fit.
    static constexpr int kSkipFrame = -1;

    RateControl(std::int64_t bitsPerSecond, int framesPerSecond, std::int64_t pixelsPerFrame);

    // Frames over which a gradual refresh codes the whole picture again, a band of it in each
    // frame (0: none; the picture is refreshed by key frames).
    void setRefreshInterval(int frames) { m_refreshFrames = std::max(frames, 0); }

    // Takes effect from the next frame; the bucket keeps what it holds, up to its new size.
    void setBitrate(std::int64_t bitsPerSecond);
    std::int64_t bitrate() const { return m_bitsPerSecond; }

    // The capture time of the next frame (nanoseconds on any monotonic clock): the bucket
    // drains by what the link carried since the frame before. A time before the last counts
    // as no time passed.
    void advanceTo(std::int64_t timeNs);

    // The quantiser for the next frame, or kSkipFrame; `changed` is the share of the picture
    // (0 to 1) that differs from the frame before; `framesToKey` how many frames come before
    // the next key frame is due (0: this one is; negative: none is planned).
    int quantiserFor(bool keyFrame, double changed, int framesToKey = -1) const;
    // A key frame that came to `bits` at `quantiser`, more than the bucket has room for, can be
    // encoded again: the key frame model learns from it, and the answer is the quantiser to try
    // next (`quantiser` itself when nothing coarser would help or it fits).
    int retryQuantiser(int quantiser, std::int64_t bits);
    // What the frame that was given `quantiser` came to.
    void frameDone(bool keyFrame, int quantiser, double changed, std::int64_t bits);

    // The bits of one frame interval at the bitrate, the interval as the frames came so far.
    double frameBudget() const { return drainRate() * m_interval; }
    // The bucket's size: kBucketFrames nominal frame budgets.
    double capacity() const { return double(m_bitsPerSecond) / m_framesPerSecond * kBucketFrames; }
    // Bits in the bucket: what was sent and has not drained yet at the last frame's time.
    double fullness() const { return m_fullness; }
    // The quantiser the still parts of the picture were last coded at; -1 before a key frame.
    int pictureQuantiser() const { return m_pictureQuantiser; }

    // The bits the next frame of the kind is expected to take at the quantiser.
    double predictedBits(bool keyFrame, int quantiser, double changed) const;

private:
    // The rate the bucket drains at: a little below the bitrate, so that a link of exactly the
    // bitrate has room to carry off what the frames' variation leaves waiting on it (at the
    // full rate a queue, once formed, would never drain).
    double drainRate() const { return double(m_bitsPerSecond) * kLinkShare; }
    static constexpr double kLinkShare = 0.96;

    struct Model
    {
        double bitsAtReference = 0; // the size at kReferenceQuantiser, the whole picture changed
        bool known = false;
    };
    static constexpr int kReferenceQuantiser = 26;
    // The least share of change a frame is counted with: a still frame costs a little too.
    static constexpr double kLeastChange = 1.0 / 256;
    // A frame with less change than this says little of what a changing screen costs: it does
    // not move the prediction.
    static constexpr double kLearnFromChange = 1.0 / 32;

    // What the bucket lets the next frame of the kind spend.
    double allowance(bool keyFrame, int framesToKey) const;
    // A model's size at a quantiser, before any frame of the kind has been measured too.
    double wholePicture(bool keyFrame, int quantiser) const;
    // The bits of putting back the detail of the still parts at a finer quantiser.
    double refinement(int quantiser) const;
    // The bits of the band a gradual refresh codes again in a frame.
    double refresh(int quantiser) const;

    std::int64_t m_bitsPerSecond;
    int m_framesPerSecond;
    std::int64_t m_pixels;
    double m_fullness = 0;
    double m_interval = 0;          // seconds between frames, smoothed
    std::int64_t m_lastTime = 0;    // the last frame's capture time
    bool m_timed = false;           // a frame time was seen
    Model m_key, m_other;
    int m_pictureQuantiser = -1;
    double m_refinementScale = 1.0; // what putting detail back cost, against the estimate
    int m_refreshFrames = 0;
    double m_refreshScale = 1.0; // what frames cost with the refreshed band, against the estimate
};

} // namespace kwh264
