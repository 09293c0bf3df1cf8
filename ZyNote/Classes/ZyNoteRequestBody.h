#pragma once
// The multipart/form-data body of the note upload, byte for byte:
//   for each parameter (in the map's order):
//     "--" boundary CRLF
//     "Content-Disposition:form-data; name=\"" name "\"" CRLF CRLF
//     value CRLF
//   "--" boundary CRLF
//   "Content-Disposition:form-data; name=\"file\"; filename=\"" filename "\"" CRLF
//   "Content-Type:" mimeType CRLF CRLF
//   data
//   CRLF "--" boundary "--" CRLF
#include <QByteArray>
#include <QMap>
#include <QString>

QByteArray createBody(const QMap<QString, QString> &parameters, const QString &boundary,
                      const QByteArray &data, const QString &mimeType, const QString &filename);

// Appends the UTF-8 bytes of `string`.
void appendString(QByteArray &buffer, const QString &string);
