// The control port as a peer reaches it: a real receiver service on loopback (with a join code
// and a firmware description, so every method has something to do) takes each input as the
// bytes of one connection: framing, JSON-RPC and every method's parameters.
#include "ZyScreenService/KwZyScreenService.h"
#include <QCoreApplication>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return 0;
    }
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // The receiver answers what it can and closes once it has read our end.
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 3000) <= 0)
            break;
        if (::recv(fd, buf, sizeof buf, 0) <= 0)
            break;
    }
    ::close(fd);
    return 0;
}
