// The control port as a peer reaches it: a real receiver service on loopback (with a join code
// and a firmware description, so every method has something to do) takes each input as the
// bytes of one connection: framing, JSON-RPC and every method's parameters.
#include "ZyScreenService/KwZyScreenService.h"
#include "LoopbackExchange.h"
#include <QCoreApplication>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {
KwZyScreenService *service = nullptr;
quint16 port = 0;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    service = new KwZyScreenService;
    KwZyScreenConfig c;
    c.bindAddress = QStringLiteral("127.0.0.1");
    c.discoveryPort = 0;
    c.passcode = QStringLiteral("1234");
    c.identity.deviceId = QStringLiteral("fuzz-1");
    c.identity.name = QStringLiteral("Fuzz");
    c.otaContent = QJsonObject{{"version", "1.0"}};
    c.otaTotalBytes = 64;
    c.helloTimeoutMs = 2000;
    service->setConfig(c);
    service->start();
    if (!service->waitUntilStarted())
        std::abort();
    port = service->controlPort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    exchangeOverLoopback(port, reinterpret_cast<const char *>(data), size);
    return 0;
}
