/*
 * Builds an error's text, such as "net(3): timed out", and lets QDebug print it wrapped in
 * "Error(...)" without changing the stream's settings.
 */
#include "core/Error.h"

#include <QDebug>

namespace core {

QString Error::toString() const
{
    QString text = QStringLiteral("%1(%2)").arg(domain).arg(code);
    if (!description.isEmpty())
        text += QStringLiteral(": ") + description;
    return text;
}

QDebug operator<<(QDebug debug, const Error &error)
{
    QDebugStateSaver saver(debug);
    debug.nospace().noquote() << "Error(" << error.toString() << ')';
    return debug;
}

} // namespace core
