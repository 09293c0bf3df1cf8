// The media channel's frames as the receiver reads them after HELLO: the frame header and the
// fixed fields of each type, and the H.264 access units through the decoder (with the capture
// stamp the kit puts in them). One decoder lives across inputs, as on a real connection.
#include "Beamwright/KwH264Timestamp.h"
#include "Beamwright/KwMediaChannel.h"
#include "ZyScreenService/H264Decoder.h"
#include <QJsonDocument>
#include <QJsonObject>
#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static auto decoder = std::make_unique<H264Decoder>();
    static int inputs = 0;
    if (++inputs % 1000 == 0)
        decoder->reset();
    using namespace kwmedia;
    // A stream of frames: | length u32 | type u8 | payload |.
    std::size_t at = 0;
    while (size - at >= 5) {
        const std::uint32_t length = getU32(data + at);
        if (length == 0 || length > kMaxFrameLength || length - 1 > size - at - 5)
            break;
        const std::uint8_t type = data[at + 4];
        const std::uint8_t *body = data + at + 5;
        const std::size_t bodySize = length - 1;
        if (type == Hello) {
            (void)QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char *>(body), qsizetype(bodySize)))
                .object()
                .value(QStringLiteral("session"))
                .toString();
        } else if (type == Video && bodySize > 17) {
            const std::uint8_t *unit = body + 17;
            const std::size_t unitSize = bodySize - 17;
            (void)kwh264::readCaptureStamp(QByteArray::fromRawData(reinterpret_cast<const char *>(unit), qsizetype(unitSize)));
            if (decoder->decode(unit, unitSize))
                (void)decoder->currentImage();
        } else if ((type == Audio || type == Image || type == TimeReply) && bodySize >= 16) {
            (void)getU64(body + 8);
        }
        at += 4 + length;
    }
    return 0;
}
