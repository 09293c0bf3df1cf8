// The receiver tool's web root: the request head (request line, headers, Content-Length).
#include "ZyScreenService/tool/ReceiverWebRoot.h"
#include <QUrl>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    // The same bytes are parsed under both limits; the 64-byte one lets even a short input reach
    // the size check.
    for (const qsizetype limit : {qsizetype(64 * 1024), qsizetype(64)}) {
        HttpRequestHead head;
        // Starting at -1 means a Complete result that leaves used unset trips the trap below.
        qsizetype used = -1;
        const HttpHeadResult r = parseHttpRequestHead(bytes, limit, &head, &used);
        if (r == HttpHeadResult::Complete) {
            // With limit 64, a head reported complete after 100 bytes traps.
            if (used <= 0 || used > bytes.size() || used > limit || head.contentLength < 0)
                __builtin_trap();
            (void)QUrl::fromPercentEncoding(head.target.split('?').value(0));
        }
    }
    return 0;
}
