/*
 * Gives each request its identity, wraps the answer so that it can be called without a check, and
 * writes the record as one line of text.
 */
#include "HostControl/KwHostControlRequest.h"
#include <QUuid>

namespace {
QString pointerText(const void *p)
{
    return QStringLiteral("0x%1").arg(quintptr(p), 0, 16);
}
} // namespace

// Starts with an answer that does nothing, so invoking it before setCompletionblock() is harmless.
KwHostControlRequest::KwHostControlRequest()
    : m_completionblock([](bool, int) {})
    , m_identifier(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
{
}

void KwHostControlRequest::setCompletionblock(CompletionBlock completion)
{
    m_completionblock = [completion = std::move(completion)](bool allowed, int mode) {
        if (completion)
            completion(allowed, mode);
    };
}

QString KwHostControlRequest::description() const
{
    // Only a null name becomes "(null)"; an empty one prints as nothing.
    const QString name = m_clientName.isNull() ? QStringLiteral("(null)") : m_clientName;
    return QStringLiteral("%1, ip:%2, name:%3, requestingFullScreen:%4, completionBlock:<block: %5> , identifier:%6")
        .arg(pointerText(this), m_clientIP, name,
             m_requestingFullscreen ? QStringLiteral("true") : QStringLiteral("false"),
             pointerText(&m_completionblock), m_identifier);
}
