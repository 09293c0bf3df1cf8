#pragma once
// String and URL queries other parts of the application rely on.
#include <QLocale>
#include <QString>
#include <QUrl>
#include <QVariantMap>

namespace core {

// A usable web address: an http or https URL with a well-formed host, or an address typed
// without a scheme ("example.com/path", "127.0.0.1:8080", "localhost") that is read as http.
// A host typed without a scheme must be an IP address, "localhost" or a dotted name with a
// top-level label of letters, so a single word is not an address. Text with blanks or control
// characters, and any other scheme (ftp:, file:, javascript:, ...), is not.
bool isValidWebURL(const QString &text);
// By the extension of the path (case-insensitive; query and fragment ignored), for URLs and
// file paths alike. Playlists ("m3u8") are neither movies nor audio.
bool isMovieURL(const QString &urlOrPath);  // mp4, m4v, mov, mkv, avi, webm, ts, ...
bool isAudioURL(const QString &urlOrPath);  // mp3, m4a, aac, wav, flac, ogg, opus, ...
// Trims; "//host/..." gets "http:" and text without a scheme gets "http://"; the scheme is
// lower-cased and blanks become "%20". Empty text stays empty.
QString correctedURLString(const QString &text);
// Query items, fully percent-decoded ("+" stays "+"); an item without "=" maps to an empty
// string; when a name repeats, the last one wins; items without a name are skipped.
QVariantMap queryDictionary(const QUrl &url);
// True when `version` is later than `other`. Version strings are compared numerically part by
// part ("1.10" > "1.9"), parts split at ".", "-", "_" or blanks, a leading "v" ignored, a
// missing part counting as 0 ("1.2" == "1.2.0"), a suffix after a part's number compared as
// text and earlier than no suffix ("2.0" > "2.0rc1"). A `version` without parts is never
// greater; an empty `other` counts as 0.
bool isGreaterThanVersion(const QString &version, const QString &other);
bool isChina(); // the system locale's territory is mainland China
bool isChina(const QLocale &locale);

} // namespace core
