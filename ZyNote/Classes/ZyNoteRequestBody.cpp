/*
 * Builds the upload's multipart body in one buffer, with the text parts as UTF-8 and the file's
 * bytes unchanged.
 */
#include "ZyNote/Classes/ZyNoteRequestBody.h"

void appendString(QByteArray &buffer, const QString &string)
{
    buffer.append(string.toUtf8());
}

QByteArray createBody(const QMap<QString, QString> &parameters, const QString &boundary,
                      const QByteArray &data, const QString &mimeType, const QString &filename)
{
    QByteArray body;
    const QString crlf = QStringLiteral("\r\n");
    const QString prefix = QStringLiteral("--") + boundary + crlf;
    // QMap iterates in key order, so "token" comes before "type" whatever order the caller listed
    // them in.
    for (auto it = parameters.cbegin(); it != parameters.cend(); ++it) {
        appendString(body, prefix);
        appendString(body, QStringLiteral("Content-Disposition:form-data; name=\"") + it.key()
                               + QStringLiteral("\"") + crlf + crlf);
        appendString(body, it.value() + crlf);
    }
    appendString(body, prefix);
    appendString(body, QStringLiteral("Content-Disposition:form-data; name=\"file\"; filename=\"")
                           + filename + QStringLiteral("\"") + crlf);
    appendString(body, QStringLiteral("Content-Type:") + mimeType + crlf + crlf);
    // No text conversion here, so zero bytes and bytes such as 0xff survive. The CRLF that follows
    // belongs to the closing boundary, not to the data.
    body.append(data);
    appendString(body, crlf + QStringLiteral("--") + boundary + QStringLiteral("--") + crlf);
    return body;
}
