#include "Beamwright/KwH264RateControl.h"

#include <algorithm>
#include <cmath>

namespace kwh264 {

namespace {

// Before a frame of a kind has been measured: bits a pixel at the reference quantiser. A key
// frame of a desktop full of text takes about three; a changing frame after it a tenth of that.
constexpr double kKeyBitsPerPixel = 3.0;
constexpr double kOtherBitsPerPixel = 0.3;
// How much of a new measurement replaces the prediction of the frames that are not key frames
// (the screen's content changes from one frame to the next); a key frame's is replaced whole.
constexpr double kOtherWeight = 0.6;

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
    m_frameBudget = double(m_bitsPerSecond) / m_framesPerSecond;
}

void RateControl::setBitrate(std::int64_t bitsPerSecond)
{
    m_bitsPerSecond = std::max<std::int64_t>(bitsPerSecond, 1);
    m_frameBudget = double(m_bitsPerSecond) / m_framesPerSecond;
    m_fullness = std::min(m_fullness, capacity());
}

double RateControl::wholePicture(bool keyFrame, int quantiser) const
{
    const Model &m = keyFrame ? m_key : m_other;
    const double atReference = m.known ? m.bitsAtReference
                                       : double(m_pixels) * (keyFrame ? kKeyBitsPerPixel : kOtherBitsPerPixel);
    return atReference * scale(quantiser, kReferenceQuantiser, kHalvingStep);
}

double RateControl::refinement(int quantiser) const
{
    if (m_pictureQuantiser < 0 || quantiser >= m_pictureQuantiser)
        return 0;
    return m_refinementScale * (wholePicture(true, quantiser) - wholePicture(true, m_pictureQuantiser));
}

double RateControl::predictedBits(bool keyFrame, int quantiser, double changed) const
{
    if (keyFrame)
        return wholePicture(true, quantiser);
    return wholePicture(false, quantiser) * std::clamp(changed, kLeastChange, 1.0) + refinement(quantiser);
}

double RateControl::allowance(bool keyFrame) const
{
    const double room = std::max(0.0, capacity() - m_fullness);
    if (keyFrame)
        return std::max(m_frameBudget, room);
    // Steer the bucket towards half full: spend more while it is emptier, less while fuller.
    const double wanted = m_frameBudget + (capacity() / 2 - m_fullness) / 2;
    const double least = m_frameBudget / 4;
    return std::clamp(wanted, least, std::max(least, room));
}

int RateControl::quantiserFor(bool keyFrame, double changed) const
{
    const double allowed = allowance(keyFrame);
    // Predictions grow as the quantiser falls: the first that fits is the finest.
    for (int q = kFinestQuantiser; q < kCoarsestQuantiser; ++q) {
        if (predictedBits(keyFrame, q, changed) <= allowed)
            return q;
    }
    return kCoarsestQuantiser;
}

void RateControl::frameDone(bool keyFrame, int quantiser, double changed, std::int64_t bits)
{
    quantiser = std::clamp(quantiser, kFinestQuantiser, kCoarsestQuantiser);
    const double sent = double(std::max<std::int64_t>(bits, 0));
    m_fullness = std::max(0.0, m_fullness + sent - m_frameBudget);
    // What the frame's own change cost, without the detail it put back; and how far what the
    // detail cost came from its estimate.
    double own = sent;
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
