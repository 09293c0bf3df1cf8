/*
 * Sets and reads the calling thread's name through pthreads, and shortens dispatch queue labels
 * into names that fit the kernel's limit. Both setting and shortening pass through the same
 * byte-wise cut.
 */
#include "ThreadName.h"

#include <QStringList>
#include <pthread.h>

namespace core {

namespace {
constexpr int kMaxNameBytes = 15; // the kernel's 16 bytes with the terminating zero

QByteArray cut(const QString &name)
{
    QByteArray bytes = name.toUtf8();
    if (bytes.size() <= kMaxNameBytes)
        return bytes;
    int n = kMaxNameBytes;
    // bytes[n] is the first byte dropped. With 14 ASCII letters and a two-byte character,
    // bytes[15] is a continuation byte, so n steps back to 14 and the whole character goes.
    while (n > 0 && (uchar(bytes[n]) & 0xC0) == 0x80) // do not split a UTF-8 sequence
        --n;
    return bytes.left(n);
}
} // namespace

void setCurrentThreadName(const QString &name)
{
    pthread_setname_np(pthread_self(), cut(name).constData());
}

QString currentThreadName()
{
    char buf[kMaxNameBytes + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0)
        return {};
    return QString::fromUtf8(buf);
}

QString threadNameForQueue(const QString &label)
{
    // The first match wins, so "kw.hydra." must stand before "kw.".
    static const QStringList prefixes = {QStringLiteral("com.korvane."), QStringLiteral("com.tavlo."),
                                         QStringLiteral("kw.hydra."), QStringLiteral("kw.")};
    QString name = label;
    for (const QString &p : prefixes) {
        if (name.startsWith(p)) {
            name.remove(0, p.size());
            break;
        }
    }
    for (const QString &suffix : {QStringLiteral(".queue"), QStringLiteral(" queue"), QStringLiteral("Queue")}) {
        if (name.endsWith(suffix, suffix.startsWith(QLatin1Char('Q')) ? Qt::CaseSensitive : Qt::CaseInsensitive)
            && name.size() > suffix.size()) {
            // The size check above keeps a name that is nothing but the suffix.
            name.chop(suffix.size());
            break;
        }
    }
    return QString::fromUtf8(cut(name.isEmpty() ? QStringLiteral("dispatch") : name));
}

} // namespace core
