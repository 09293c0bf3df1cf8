#include "Beamwright/KwH264RateControl.h"

#include <algorithm>
#include <cmath>

namespace kwh264 {

namespace {

// Before a frame of a kind has been measured: bits a pixel at the reference quantiser. A key
// frame of a desktop full of text takes three to six; the first is guessed at the busy end,
// as a key frame too large for the bucket cannot be taken back, and a coarse one only costs
// detail that the following frames put back. A changing frame after it takes about a tenth of
// a key frame.
constexpr double kKeyBitsPerPixel = 6.0;
constexpr double kOtherBitsPerPixel = 0.3;
constexpr double kFirstOtherOfKey = 0.75;
// How much of a new measurement replaces the prediction of the frames that are not key frames
// (the screen's content changes from one frame to the next); a key frame's is replaced whole.
constexpr double kOtherWeight = 0.6;
// How much of a new frame interval replaces the smoothed one.
constexpr double kIntervalWeight = 0.1;
// How much larger than predicted a frame at the coarsest quantiser may come out and still fit.
constexpr double kCoarsestMargin = 1.5;
// Frames before a due key frame over which the bucket is steered empty for it.
constexpr int kKeyRunUp = 4;
// How much finer than the picture it follows a frame may be coded.
constexpr int kMostRefinementSteps = 4;

double scale(int quantiser, int reference, double halvingStep)
{
    return std::exp2((reference - quantiser) / halvingStep);
}

} // namespace

RateControl::RateControl(std::int64_t bitsPerSecond, int framesPerSecond, std::int64_t pixelsPerFrame)
    : m_bitsPerSecond(std::max<std::int64_t>(bitsPerSecond, 1)),
      m_framesPerSecond(std::max(framesPerSecond, 1)),
      m_pixels(std::max<std::int64_t>(pixelsPerFrame, 1))
{
    m_interval = 1.0 / m_framesPerSecond;
}

void RateControl::setBitrate(std::int64_t bitsPerSecond)
{
    m_bitsPerSecond = std::max<std::int64_t>(bitsPerSecond, 1);
    m_fullness = std::min(m_fullness, capacity());
}

void RateControl::advanceTo(std::int64_t timeNs)
{
    if (m_timed) {
        const double elapsed = double(std::max<std::int64_t>(timeNs - m_lastTime, 0)) / 1e9;
        m_fullness = std::max(0.0, m_fullness - drainRate() * elapsed);
        // A pause (or a burst) says little of the rate frames come at.
        const double nominal = 1.0 / m_framesPerSecond;
        const double sample = std::clamp(elapsed, nominal / 4, nominal * 4);
        m_interval = kIntervalWeight * sample + (1 - kIntervalWeight) * m_interval;
    }
    if (!m_timed || timeNs > m_lastTime)
        m_lastTime = timeNs;
    m_timed = true;
}

double RateControl::wholePicture(bool keyFrame, int quantiser) const
{
    const Model &m = keyFrame ? m_key : m_other;
    double atReference = m.known ? m.bitsAtReference
                                 : double(m_pixels) * (keyFrame ? kKeyBitsPerPixel : kOtherBitsPerPixel);
    // Before the first frame of the kind was measured: a frame after a key frame where all of
    // the picture changed is guessed from what the key frame cost, at the busy end.
    if (!keyFrame && !m.known && m_key.known)
        atReference = std::max(atReference, m_key.bitsAtReference * kFirstOtherOfKey);
    return atReference * scale(quantiser, kReferenceQuantiser, kHalvingStep);
}

double RateControl::refinement(int quantiser) const
{
    if (m_pictureQuantiser < 0 || quantiser >= m_pictureQuantiser)
        return 0;
    return m_refinementScale * (wholePicture(true, quantiser) - wholePicture(true, m_pictureQuantiser));
}

double RateControl::refresh(int quantiser) const
{
    return m_refreshFrames > 0 ? m_refreshScale * wholePicture(true, quantiser) / m_refreshFrames : 0.0;
}

double RateControl::predictedBits(bool keyFrame, int quantiser, double changed) const
{
    if (keyFrame)
        return wholePicture(true, quantiser);
    return wholePicture(false, quantiser) * std::clamp(changed, kLeastChange, 1.0) + refinement(quantiser)
        + refresh(quantiser);
}

double RateControl::allowance(bool keyFrame, int framesToKey) const
{
    const double room = std::max(0.0, capacity() - m_fullness);
    if (keyFrame)
        return room;
    // Steer what waits on the link when a frame comes towards a sixth of the bucket (spend more
    // while it is emptier, less while fuller): every frame waits behind what is there, so a
    // standing queue is latency for all of them. Over the last frames before a key frame,
    // towards empty, so that the key frame has all of it.
    double target = capacity() / 6;
    if (framesToKey >= 0 && framesToKey <= kKeyRunUp)
        target *= double(framesToKey) / (kKeyRunUp + 1);
    const double budget = frameBudget();
    const double wanted = budget + (target - m_fullness) / 2;
    return std::min(std::max(wanted, budget / 4), room);
}

int RateControl::quantiserFor(bool keyFrame, double changed, int framesToKey) const
{
    const double allowed = allowance(keyFrame, framesToKey);
    // The detail of a still picture comes back a few steps a frame: what a large step costs is
    // where the predictions are least sure (from a coarse picture it can be ten times the
    // estimate), and a frame that refers to the one before cannot be taken back.
    const int finest = keyFrame || m_pictureQuantiser < 0
        ? kFinestQuantiser
        : std::max(kFinestQuantiser, m_pictureQuantiser - kMostRefinementSteps);
    // Predictions grow as the quantiser falls: the first that fits is the finest.
    for (int q = finest; q < kCoarsestQuantiser; ++q) {
        if (predictedBits(keyFrame, q, changed) <= allowed)
            return q;
    }
    // Nothing finer fits what the steering allows: the coarsest, when the link has room for
    // it with a margin (a picture this costly for the rate is where predictions are least
    // sure); or when the link is idle, for a frame no bucket would hold; else the frame waits.
    const double room = std::max(0.0, capacity() - m_fullness);
    if (kCoarsestMargin * predictedBits(keyFrame, kCoarsestQuantiser, changed) <= room || m_fullness <= 0)
        return kCoarsestQuantiser;
    return kSkipFrame;
}

int RateControl::retryQuantiser(int quantiser, std::int64_t bits)
{
    quantiser = std::clamp(quantiser, kFinestQuantiser, kCoarsestQuantiser);
    const double room = std::max(0.0, capacity() - m_fullness);
    if (double(bits) <= room || quantiser >= kCoarsestQuantiser)
        return quantiser;
    m_key.bitsAtReference = double(bits) / scale(quantiser, kReferenceQuantiser, kHalvingStep);
    m_key.known = true;
    // At least two steps coarser: the model's step was too flat where it just failed.
    const int next = quantiserFor(true, 1.0);
    if (next == kSkipFrame)
        return kCoarsestQuantiser;
    return std::clamp(std::max(next, quantiser + 2), kFinestQuantiser, kCoarsestQuantiser);
}

void RateControl::frameDone(bool keyFrame, int quantiser, double changed, std::int64_t bits)
{
    quantiser = std::clamp(quantiser, kFinestQuantiser, kCoarsestQuantiser);
    double sent = double(std::max<std::int64_t>(bits, 0));
    m_fullness += sent;
    // What the frame's own change cost, without the detail it put back; and how far what the
    // detail cost came from its estimate.
    double own = sent;
    const bool refined = !keyFrame && refinement(quantiser) > 0;
    if (!keyFrame && m_refreshFrames > 0) {
        // The refreshed band is predicted from a key frame that may be long past, at another
        // quantiser: how far whole frames came from their prediction corrects it, so that the
        // part left for the frame's own change is measured against a true share.
        const double predicted = predictedBits(false, quantiser, changed);
        if (predicted > 0) {
            const double ratio = std::clamp(sent / predicted, 0.25, 4.0);
            m_refreshScale = std::clamp(m_refreshScale * (0.5 + 0.5 * ratio), 1.0 / 16, 4.0);
        }
        sent = std::max(0.0, sent - refresh(quantiser));
        own = sent;
    }
    if (!keyFrame) {
        const double putBack = refinement(quantiser);
        own = sent - putBack;
        if (putBack > 0 && m_other.known) {
            const double ownPredicted = wholePicture(false, quantiser) * std::clamp(changed, kLeastChange, 1.0);
            const double ratio = std::clamp((sent - ownPredicted) / putBack, 0.25, 4.0);
            m_refinementScale = std::clamp(m_refinementScale * (0.5 + 0.5 * ratio), 0.25, 8.0);
            own = ownPredicted; // the frame mostly measured the detail
        }
    }
    if (keyFrame || m_pictureQuantiser < 0)
        m_pictureQuantiser = quantiser;
    else
        m_pictureQuantiser = std::min(m_pictureQuantiser, quantiser);
    if (!keyFrame && !refined) {
        // Not putting detail back says nothing of what it costs: what was learnt of it fades,
        // so that one expensive refinement does not keep the picture coarse for good.
        m_refinementScale = 1.0 + (m_refinementScale - 1.0) * 0.9;
    }
    if (own <= 0 || (!keyFrame && changed < kLearnFromChange))
        return; // nothing came out, or too little changed to learn from
    const double share = keyFrame ? 1.0 : std::clamp(changed, kLeastChange, 1.0);
    const double measured = own / share / scale(quantiser, kReferenceQuantiser, kHalvingStep);
    Model &m = keyFrame ? m_key : m_other;
    if (!m.known || keyFrame)
        m.bitsAtReference = measured;
    else
        m.bitsAtReference = kOtherWeight * measured + (1 - kOtherWeight) * m.bitsAtReference;
    m.known = true;
}

} // namespace kwh264
