// The sender's local media server as a receiver (or anyone who reaches it) talks to it: each
// input is the bytes of one connection. "@PATH@" in an input stands for the path of the file
// granted for this run (its token is random), so requests reach the file and its ranges.
#include "Beamwright/KwLocalFileServer.h"
#include "LoopbackExchange.h"
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
    exchangeOverLoopback(port, bytes.constData(), std::size_t(bytes.size()));
    return 0;
}
