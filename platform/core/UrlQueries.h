#pragma once
// String and URL queries other parts of the application rely on.
#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace core {

bool isValidWebURL(const QString &text);       // parses as an http(s) URL with a host
bool isMovieURL(const QString &urlOrPath);     // by the path's file extension
bool isAudioURL(const QString &urlOrPath);     // by the path's file extension
QString correctedURLString(const QString &text); // trims, adds "http://" when no scheme
QVariantMap queryDictionary(const QUrl &url);  // query items, percent-decoded
// Version strings compared numerically part by part ("1.10" > "1.9").
bool isGreaterThanVersion(const QString &version, const QString &other);
bool isChina(); // the system locale's region is mainland China

} // namespace core
