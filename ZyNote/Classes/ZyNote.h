#pragma once
// The note archive: exactly one note on disk, a folder "ZyNote" under the user's application
// data folder ($XDG_DATA_HOME/tavlo-summit) holding "manifest.json" and one PNG per slide.
//
// ZyNote is a class of static operations only; it keeps nothing in memory and reads the
// manifest afresh in every operation. Failures are not returned (except where a result says
// so): they are printed as console lines, a kebab-case tag followed by the detail.
//
// The manifest is one JSON object: "title", "created" and "last-modified" (ISO text),
// "meeting-location" and "slides", an array of {"image-filename", "note"} in capture order,
// oldest first. Operations that take a slide index count newest first: index i is manifest
// position count - 1 - i.
//
// Safety: a slide's image name is used only when it is one plain file name ending in ".png";
// any other name reads as a missing image, so no operation reaches outside the note folder.
// Every manifest write is atomic. A manifest that cannot be read is kept as
// "manifest.json.bad" before a default one replaces it. A new note replaces the old one only
// once its manifest is completely written.
#include "core/Error.h"
#include "core/Http.h"
#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class ZyNote
{
public:
    ZyNote() = delete;

    // Manifest keys; rawValue() gives the key name in the file.
    enum class JsonKey { title, time, location, lastModifiedTime, slides, note, fileName };
    static QString rawValue(JsonKey key);
    static std::optional<JsonKey> jsonKeyFromRawValue(const QString &raw); // exact match only

    // --- the note ---------------------------------------------------------------------
    // Starts a new note: a fresh manifest {"created", "last-modified", "title",
    // "meeting-location"} (no "slides"); the old folder with every image goes. Empty or absent
    // title and location become "Note" and "Meeting room"; the date defaults to now.
    static void createNoteJSON(const std::optional<QDateTime> &date = std::nullopt,
                               const std::optional<QString> &title = std::nullopt,
                               const std::optional<QString> &location = std::nullopt);
    // Repairs the meeting members and returns {"title", "created" (display text),
    // "meeting-location"}; writes a default manifest when none can be read.
    static QMap<QString, QString> updateMeetingInfoLabels();
    // The note's creation time, read from the stored ISO text (not from display text);
    // nothing when there is no manifest or its "created" is no ISO text.
    static std::optional<QDateTime> createdDate();

    // --- slides -----------------------------------------------------------------------
    // Appends a slide for the image at `imagePath` (its last path component is recorded).
    // True once the manifest holds the slide; false when there is no manifest to record it in
    // or it could not be rewritten.
    static bool createSnapSlideJson(const QString &imagePath);
    // Image file names of all slides, oldest first ("" for a slide without a name).
    static QStringList snapFileList();
    static std::optional<QString> imagePathForIndexPath(qsizetype index);
    static std::optional<QImage> imageForIndexPath(qsizetype index);
    // Removes the slide at `index` from the manifest and deletes its image. False when there is
    // no slide there, the manifest cannot be read or rewritten, or the slide moved meanwhile
    // (then the handler, if any, is called with the index and no error).
    using DeleteItemErrorHandler = std::function<void(qsizetype index, const core::OptionalError &)>;
    static bool deleteSnapCollectionItem(qsizetype index,
                                         const DeleteItemErrorHandler &deleteItemErrorHandler = {});

    // --- sticker texts ----------------------------------------------------------------
    static QString readJsonTextField(const std::optional<QString> &imagePath);
    static void writeJsonNote(const std::optional<QString> &text,
                              const std::optional<QString> &selectItemPath);

    // --- paths --------------------------------------------------------------------------
    static QString noteDirPath();
    static QString noteFilePath(const QString &fileName);
    static QString manifestJsonPath();

    // --- dates --------------------------------------------------------------------------
    // Slide file time stamp "yyyyMMdd-HH-mm-ss" of now, zero-padded.
    static QString currentTime();
    // "yyyy-MM-dd'T'HH:mm:ss" and the offset as "+08:00" ("Z" at UTC), local time zone.
    static QString dateToISOString(const QDateTime &date);
    static std::optional<QDateTime> isoStringToDate(const QString &text);
    // Display text: medium date and short time in the current locale.
    static QString dateToString(const QDateTime &date);
    static std::optional<QDateTime> stringToDate(const QString &text);
    static QString dateToDayString(const QDateTime &date);  // medium date
    static QString dateToTimeString(const QDateTime &date); // short time

    // --- upload ---------------------------------------------------------------------------
    using ExportBeginningHandler = std::function<void(const core::HttpRequest &)>;
    using ExportDoneHandler = std::function<void(const std::optional<QByteArray> &data,
                                                 const std::optional<core::HttpResponse> &response,
                                                 const core::OptionalError &error)>;
    // Zips the note folder and posts it as multipart/form-data to `zymeetingHost` (the full
    // endpoint URL) with the form fields "type" = "ugc" and "token" = ugcToken and the file
    // "archive.zip". The begin handler runs before this returns, once the request is under way;
    // the done handler runs later on the main queue. Neither runs when the folder cannot be
    // zipped, the endpoint is no URL or the archive cannot be read: then the result is false.
    // The 5-second limit is an idle one: the upload goes on while bytes keep moving.
    static bool exportToZyMeeting(const QString &zymeetingHost, const QString &ugcToken,
                                  const ExportBeginningHandler &exportBeginningHandler,
                                  const ExportDoneHandler &exportDoneHandler);

    // The slide time stamp of a given moment (what currentTime() formats for now).
    static QString timeStamp(const QDateTime &date);
    // Where the upload archive is made: a folder private to the user (mode 0700).
    static QString uploadArchiveDirPath();
};

// qHash for the manifest keys (QHash / QSet).
inline size_t qHash(ZyNote::JsonKey key, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(key), seed);
}
