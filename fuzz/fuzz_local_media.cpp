// The sender's local media server as a receiver (or anyone who reaches it) talks to it: each
// input is the bytes of one connection. "@PATH@" in an input stands for the path of the file
// granted for this run (its token is random), so requests reach the file and its ranges.
#include "Beamwright/KwLocalFileServer.h"
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
QByteArray grantedPath;
quint16 port = 0;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication app(*argc, *argv);
    static QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("clip.mp4"));
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly))
        std::abort();
    f.write(QByteArray(100000, 'x'));
    f.close();
    QFile sub(dir.filePath(QStringLiteral("clip.srt")));
    if (sub.open(QIODevice::WriteOnly))
        sub.write("1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    sub.close();
    KwLocalFileServer &server = KwLocalFileServer::sharedInstance();
    const auto grant = server.grant(file, dir.filePath(QStringLiteral("clip.srt")), QHostAddress(QHostAddress::LocalHost));
    if (grant.media.isEmpty())
        std::abort();
    grantedPath = grant.media.path(QUrl::FullyEncoded).toUtf8();
    port = server.port();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    bytes.replace("@PATH@", grantedPath);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return 0;
    }
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, std::size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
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
