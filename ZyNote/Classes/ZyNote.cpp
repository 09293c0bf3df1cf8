/*
 * Keeps a note on disk as a JSON manifest and turns its dates into ISO text, file stamps and
 * display text. The slide operations load the manifest through readManifest, change the parsed
 * object and hand it whole to writeManifest, so members the code does not know survive a rewrite.
 * They need a manifest to exist already, which createNoteJSON or updateMeetingInfoLabels provides.
 * Deleting and loading images both go through imagePathForIndexPath, which turns a display index
 * into a checked path. The date helpers in the anonymous namespace build one display format that
 * is used both for writing and for reading display text.
 */
#include "ZyNote/Classes/ZyNote.h"
#include "ZyNote/Classes/ZyNoteFileManager.h"
#include "ZyNote/Classes/ZyNoteLog.h"
#include "core/Log.h"
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QUuid>

using namespace zynote;

namespace {

// Both paths begin with a slash and go to applicationSupportPath as they stand; paths of single
// images are made by appending a slash and the name to kNoteDir.
const QString kNoteDir = QStringLiteral("/ZyNote");
const QString kManifest = QStringLiteral("/ZyNote/manifest.json");
const QString kDefaultTitle = QStringLiteral("Note");
const QString kDefaultLocation = QStringLiteral("Meeting room");

// Manifest members are looked up through this shorthand, so the spelling of a key lives in
// rawValue alone.
QString key(ZyNote::JsonKey k) { return ZyNote::rawValue(k); }

// Compact JSON text of any value, for console lines.
QString jsonText(const QJsonValue &value)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    // A QJsonDocument holds only an object or an array, so a plain value is wrapped in an array
    // and the two brackets are cut off again: "a" becomes ["a"], and the cut leaves "a" with its
    // quotes.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// Reads and parses the manifest; a file that is missing, unreadable, not JSON or not a JSON
// object is a read failure described in `error`.
std::optional<QJsonObject> readManifest(QString *error)
{
    const std::optional<QString> path = applicationSupportPath(kManifest);
    if (!path) {
        *error = QStringLiteral("The user has no application data folder");
        return std::nullopt;
    }
    const std::optional<QByteArray> data = readData(*path, error);
    if (!data)
        return std::nullopt;
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(*data, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("manifest.json is not valid JSON: %1 at offset %2")
                     .arg(parseError.errorString())
                     .arg(parseError.offset);
        return std::nullopt;
    }
    // A top-level array such as [1,2] parses without an error, so the object test has to be
    // separate from the parse test.
    if (!document.isObject()) {
        *error = QStringLiteral("manifest.json does not hold a JSON object");
        return std::nullopt;
    }
    return document.object();
}

// Rewrites the whole manifest atomically; a failure prints `errorTag` with its description.
bool writeManifest(const QJsonObject &document, const QString &errorTag)
{
    const std::optional<QString> path = applicationSupportPath(kManifest);
    if (!path) {
        // The tag is joined to the text without a separator, so callers pass it with its trailing
        // space.
        core::consoleLine(errorTag + QStringLiteral("The user has no application data folder"));
        return false;
    }
    QString error;
    if (!createFile(*path, QJsonDocument(document).toJson(QJsonDocument::Compact), true, &error)) {
        core::consoleLine(errorTag + error);
        return false;
    }
    return true;
}

// A missing "slides" member, as in a freshly created note, or one that is not an array reads as an
// empty array. The result is a value of its own: a caller that changes it must insert it into the
// document again before writing.
QJsonArray slidesOf(const QJsonObject &document)
{
    return document.value(key(ZyNote::JsonKey::slides)).toArray();
}

// A slide that is no object, or lacks the member, or holds something other than a string there,
// gives an empty string instead of a failure.
QString stringValue(const QJsonValue &slide, ZyNote::JsonKey k)
{
    return slide.toObject().value(key(k)).toString();
}

// Puts `path` aside as `aside` (replacing an older one); true when nothing is left at `path`.
bool moveAside(const QString &path, const QString &aside)
{
    const QFileInfo info(path);
    // exists() follows symbolic links and is false for one whose target is gone; the second test
    // catches that link, which would still occupy the path.
    if (!info.exists() && !info.isSymLink())
        return true;
    // QDir::rename does not replace an existing target, so the older copy has to go first.
    removeItem(aside);
    return QDir().rename(path, aside);
}

// One piece of a date format: a run of one pattern letter, or literal text as it is shown.
struct FormatPiece
{
    QChar field;  // the pattern letter, or null for literal text
    QString text; // the run ("MMMM") or the literal text without its quotes
};

// Splits a QLocale date format into fields and literal text ('' is a quote, 'text' is
// literal), as QLocale itself reads it.
QList<FormatPiece> formatPieces(const QString &format)
{
    static const QString letters = QStringLiteral("dMyhHmszaAtapPg");
    QList<FormatPiece> pieces;
    // Neighbouring literal texts are merged into one piece, so two literal pieces never stand side
    // by side. mediumDateFormat relies on this when it removes a single neighbour of the weekday,
    // and formatText too: 'a' followed by 'b' would be written 'a''b', which reads as a quote
    // inside one text.
    const auto literal = [&pieces](const QString &text) {
        if (!pieces.isEmpty() && pieces.last().field.isNull())
            pieces.last().text += text;
        else
            pieces.append({QChar(), text});
    };
    for (qsizetype i = 0; i < format.size();) {
        const QChar c = format.at(i);
        if (c == QLatin1Char('\'')) {
            if (i + 1 < format.size() && format.at(i + 1) == QLatin1Char('\'')) {
                literal(QStringLiteral("'"));
                i += 2;
                continue;
            }
            // Collects a quoted run, where a doubled quote stands for one. In "d 'de' MMMM" the
            // run "de" joins the spaces around it, giving the pieces d, " de " and MMMM.
            qsizetype end = i + 1;
            QString text;
            while (end < format.size()) {
                if (format.at(end) == QLatin1Char('\'')) {
                    if (end + 1 < format.size() && format.at(end + 1) == QLatin1Char('\'')) {
                        text += QLatin1Char('\'');
                        end += 2;
                        continue;
                    }
                    break;
                }
                text += format.at(end++);
            }
            literal(text);
            // Steps over the closing quote. When the quote is never closed, end is already the
            // format's size, so i lands past it and the loop ends.
            i = end + 1;
            continue;
        }
        if (letters.contains(c)) {
            // A run stops where the letter changes: "ddMM" gives two fields, "dddd" one. The
            // length matters later, since it tells a day number from a weekday.
            qsizetype end = i;
            while (end < format.size() && format.at(end) == c)
                ++end;
            pieces.append({c, format.mid(i, end - i)});
            i = end;
            continue;
        }
        literal(QString(c));
        ++i;
    }
    return pieces;
}

// Writes pieces back as a QLocale format, every literal quoted.
QString formatText(const QList<FormatPiece> &pieces)
{
    QString out;
    for (const FormatPiece &piece : pieces) {
        if (!piece.field.isNull()) {
            out += piece.text;
        } else if (!piece.text.isEmpty()) {
            QString quoted = piece.text;
            // A quote inside literal text is doubled so that it does not end the text: o'clock is
            // written as 'o''clock'.
            quoted.replace(QLatin1String("'"), QLatin1String("''"));
            out += QLatin1Char('\'') + quoted + QLatin1Char('\'');
        }
    }
    return out;
}

// Medium date style: the locale's long date without the weekday, with short month names.
// The weekday goes with the literal text that joins it to the rest ("dddd, " or " dddd");
// text in quotes stays text.
QString mediumDateFormat(const QLocale &locale)
{
    // For example, "dddd, MMMM d, yyyy" splits into dddd, ", ", MMMM, " ", d, ", " and yyyy. The
    // weekday goes together with the first ", ", MMMM becomes MMM, and the result shows dates like
    // "Mar 5, 2024".
    QList<FormatPiece> pieces = formatPieces(locale.dateFormat(QLocale::LongFormat));
    for (qsizetype i = 0; i < pieces.size();) {
        const FormatPiece piece = pieces.at(i);
        // One or two d's are the day of the month and stay; three or more are the weekday name.
        // After a removal i is not advanced, because the next piece has moved into its place.
        if (piece.field != QLatin1Char('d') || piece.text.size() < 3) {
            ++i;
            continue;
        }
        // Whether a field still follows decides which neighbour joined the weekday to the date:
        // the text after it, or, for a weekday at the end, the text before it.
        bool fieldAfter = false;
        for (qsizetype j = i + 1; j < pieces.size(); ++j)
            fieldAfter = fieldAfter || !pieces.at(j).field.isNull();
        if (fieldAfter) {
            // "dddd, d MMM": the weekday and the text after it.
            const bool textAfter = i + 1 < pieces.size() && pieces.at(i + 1).field.isNull();
            pieces.remove(i, textAfter ? 2 : 1);
        } else {
            // "d MMM yyyy, dddd": the text before it and the weekday.
            const bool textBefore = i > 0 && pieces.at(i - 1).field.isNull();
            if (textBefore)
                --i;
            pieces.remove(i, textBefore ? 2 : 1);
        }
    }
    for (FormatPiece &piece : pieces) {
        // Only the full month name is shortened; numeric months, M and MM, keep their form.
        if (piece.field == QLatin1Char('M') && piece.text.size() == 4)
            piece.text = QStringLiteral("MMM");
    }
    // Text left at either end (a comma that joined the weekday) goes too.
    static const QRegularExpression edges(QStringLiteral("^[\\s,]+|[\\s,]+$"));
    if (!pieces.isEmpty() && pieces.first().field.isNull())
        pieces.first().text.remove(edges);
    // Only the outer pieces are trimmed, so separators between fields stay. A piece left empty by
    // this writes nothing in formatText.
    if (!pieces.isEmpty() && pieces.last().field.isNull())
        pieces.last().text.remove(edges);
    return formatText(pieces);
}

QString displayFormat(const QLocale &locale)
{
    // dateToString and stringToDate share this format, which is what lets display text be read
    // back. The comma and space need no quotes, as neither is a pattern letter.
    return mediumDateFormat(locale) + QStringLiteral(", ") + locale.timeFormat(QLocale::ShortFormat);
}

} // namespace

// ---- keys --------------------------------------------------------------------------------

QString ZyNote::rawValue(JsonKey k)
{
    // These strings are the file format: after a change to one, existing manifests would read as
    // lacking that member. Some differ from the enumerator, as with time, which is stored as
    // "created". Leaving out a default case lets the compiler warn about an enumerator that has no
    // string.
    switch (k) {
    case JsonKey::title: return QStringLiteral("title");
    case JsonKey::time: return QStringLiteral("created");
    case JsonKey::location: return QStringLiteral("meeting-location");
    case JsonKey::lastModifiedTime: return QStringLiteral("last-modified");
    case JsonKey::slides: return QStringLiteral("slides");
    case JsonKey::note: return QStringLiteral("note");
    case JsonKey::fileName: return QStringLiteral("image-filename");
    }
    return {};
}

std::optional<ZyNote::JsonKey> ZyNote::jsonKeyFromRawValue(const QString &raw)
{
    // A new enumerator must be added to this list as well, or its key name is not recognised.
    // Matching is on the stored name, so "created" gives time while "time" gives nothing.
    for (JsonKey k : {JsonKey::title, JsonKey::time, JsonKey::location, JsonKey::lastModifiedTime,
                      JsonKey::slides, JsonKey::note, JsonKey::fileName}) {
        if (rawValue(k) == raw)
            return k;
    }
    return std::nullopt;
}

// ---- the note ----------------------------------------------------------------------------

void ZyNote::createNoteJSON(const std::optional<QDateTime> &date,
                            const std::optional<QString> &title,
                            const std::optional<QString> &location)
{
    // Taken once, so that the creation and modification stamps of a new note are equal.
    const QString stamp = dateToISOString(date.value_or(QDateTime::currentDateTime()));
    const QJsonObject document{
        {key(JsonKey::time), stamp},
        {key(JsonKey::lastModifiedTime), stamp},
        {key(JsonKey::title), title && !title->isEmpty() ? *title : kDefaultTitle},
        {key(JsonKey::location), location && !location->isEmpty() ? *location : kDefaultLocation},
    };
    const QByteArray data = QJsonDocument(document).toJson(QJsonDocument::Indented);

    const std::optional<QString> dir = applicationSupportPath(kNoteDir);
    if (!dir) {
        core::consoleLine(QStringLiteral("The user has no application data folder"));
        return;
    }
    // The new note is made complete beside the old one, then swapped in, so a failure on the
    // way leaves the old note as it was.
    const QString parent = QFileInfo(*dir).absolutePath();
    if (!QDir().mkpath(parent)) {
        core::consoleLine(QStringLiteral("Cannot create the folder %1").arg(parent));
        return;
    }
    // The staging folder is a sibling of the note folder, so the swap below is a plain rename with
    // no copying. QTemporaryDir fills in the X's with a unique suffix and deletes the folder on
    // every early return.
    QTemporaryDir staging(parent + QStringLiteral("/ZyNote.new-XXXXXX"));
    QString error;
    if (!staging.isValid()
        || !createFile(staging.path() + QStringLiteral("/manifest.json"), data, true, &error)) {
        core::consoleLine(staging.isValid() ? error : staging.errorString());
        return;
    }
    // A unique name keeps moveAside from having to delete anything that is already there.
    const QString old = parent + QStringLiteral("/ZyNote.old-")
                        + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Also succeeds when there is no old note, so the first note ever made takes the same path.
    if (!moveAside(*dir, old)) {
        core::consoleLine(QStringLiteral("The old note cannot be moved aside"));
        return;
    }
    // From the move above until this rename succeeds there is no folder at the note's path; on
    // failure the old one is renamed back, and staging removes itself on return.
    if (!QDir().rename(staging.path(), *dir)) {
        core::consoleLine(QStringLiteral("The new note cannot be put in place"));
        QDir().rename(old, *dir);
        return;
    }
    // The staged folder now is the note, so the temporary object must give up its claim to clean
    // up.
    staging.setAutoRemove(false);
    // The old images are deleted last, once the new note is in place.
    removeItem(old);
}

QMap<QString, QString> ZyNote::updateMeetingInfoLabels()
{
    // One moment serves both the display text and the ISO text, so the label returned and the
    // value stored agree.
    const QDateTime now = QDateTime::currentDateTime();
    QString created = dateToString(now);
    const QString stamp = dateToISOString(now);
    QString title = kDefaultTitle;
    QString location = kDefaultLocation;

    QString readError;
    std::optional<QJsonObject> document = readManifest(&readError);
    if (!document) {
        // The default has no "slides" member; slidesOf reads that as no slides, so slides can be
        // appended to it at once.
        const QJsonObject defaults{
            {key(JsonKey::time), stamp},
            {key(JsonKey::title), kDefaultTitle},
            {key(JsonKey::location), kDefaultLocation},
        };
        const QByteArray data = QJsonDocument(defaults).toJson(QJsonDocument::Indented);
        // This branch also serves a manifest that does not exist yet: moveAside then has nothing
        // to move and returns true.
        const std::optional<QString> path = applicationSupportPath(kManifest);
        const QString writeErrorTag = QStringLiteral("meeting-info-write-default-error ");
        // A manifest that exists but cannot be read is kept beside the new one; when it cannot
        // be put aside it stays as it is and no default replaces it.
        if (!path) {
            core::consoleLine(writeErrorTag + QStringLiteral("The user has no application data folder"));
        } else if (!moveAside(*path, *path + QStringLiteral(".bad"))) {
            core::consoleLine(writeErrorTag
                              + QStringLiteral("The unreadable manifest cannot be kept as manifest.json.bad"));
        } else {
            core::consoleLine(QStringLiteral("meeting-info-write-default ")
                              + QString::fromUtf8(QJsonDocument(defaults).toJson(QJsonDocument::Compact)));
            QString writeError;
            if (!createFile(*path, data, true, &writeError))
                core::consoleLine(writeErrorTag + writeError);
        }
        // Printed whatever happened to the default manifest; the caller gets usable labels even
        // when nothing could be written.
        core::consoleLine(QStringLiteral("meeting-info-read-error ") + readError);
        return {{key(JsonKey::title), kDefaultTitle},
                {key(JsonKey::time), created},
                {key(JsonKey::location), kDefaultLocation}};
    }

    // A reference into the optional, so the inserts below change the document that is written at
    // the end.
    QJsonObject &doc = *document;
    // Only a missing or non-string member is replaced. An empty string counts as present and is
    // returned as it is, while a title of 5 becomes "Note".
    const QJsonValue titleValue = doc.value(key(JsonKey::title));
    if (titleValue.isString())
        title = titleValue.toString();
    else
        doc.insert(key(JsonKey::title), kDefaultTitle);

    const QJsonValue createdValue = doc.value(key(JsonKey::time));
    if (createdValue.isString()) {
        created = createdValue.toString();
        // Text that isoStringToDate rejects is shown unchanged and also stays unchanged in the
        // file.
        if (const std::optional<QDateTime> date = isoStringToDate(created))
            created = dateToString(*date);
    } else {
        // The label already holds the display text of the same moment as this stamp.
        doc.insert(key(JsonKey::time), stamp);
    }

    const QJsonValue locationValue = doc.value(key(JsonKey::location));
    if (locationValue.isString())
        location = locationValue.toString();
    else
        doc.insert(key(JsonKey::location), kDefaultLocation);

    // The manifest is rewritten on every call, and the labels do not depend on whether that
    // succeeds.
    writeManifest(doc, QStringLiteral("meeting-info-update-error "));
    return {{key(JsonKey::title), title},
            {key(JsonKey::time), created},
            {key(JsonKey::location), location}};
}

std::optional<QDateTime> ZyNote::createdDate()
{
    QString error;
    const std::optional<QJsonObject> document = readManifest(&error);
    if (!document)
        return std::nullopt;
    // A missing or non-string member reads as empty text, which isoStringToDate rejects, so it
    // needs no test of its own.
    return isoStringToDate(document->value(key(JsonKey::time)).toString());
}

// ---- slides ------------------------------------------------------------------------------

bool ZyNote::createSnapSlideJson(const QString &imagePath)
{
    QString error;
    std::optional<QJsonObject> document = readManifest(&error);
    if (!document) {
        core::consoleLine(QStringLiteral("snap-create-slide-read-error ") + error);
        return false;
    }
    QJsonArray slides = slidesOf(*document);
    // Appending makes this the newest slide, index 0 for the operations that take an index; the
    // older ones each move up by one. Only the file name is kept, and imagePathForIndexPath builds
    // the full path again from the note folder.
    slides.append(QJsonObject{{key(JsonKey::fileName), lastPathComponent(imagePath)},
                              {key(JsonKey::note), QString()}});
    document->insert(key(JsonKey::slides), slides);
    core::consoleLine(QStringLiteral("snap-create-slide-") + jsonText(slides));
    return writeManifest(*document, QStringLiteral("snap-create-slide-write-error "));
}

QStringList ZyNote::snapFileList()
{
    QString error;
    const std::optional<QJsonObject> document = readManifest(&error);
    if (!document) {
        core::consoleLine(QStringLiteral("snapFileList-read-error ") + error);
        return {};
    }
    QStringList names;
    // Slides without a name keep their place as empty strings. Skipping them would shift the
    // positions that imagePathForIndexPath computes from the length of this list.
    for (const QJsonValue &slide : slidesOf(*document))
        names.append(stringValue(slide, JsonKey::fileName));
    return names;
}

std::optional<QString> ZyNote::imagePathForIndexPath(qsizetype index)
{
    const QStringList list = snapFileList();
    // With three slides, index 0 gives position 2 and index 2 gives position 0. Index 3 gives -1
    // and index -1 gives 3, so both tests below are needed.
    const qsizetype k = list.size() - 1 - index;
    if (k < 0 || k >= list.size())
        return std::nullopt;
    // Only a plain PNG file name inside the note folder names an image.
    if (!isSlideImageName(list.at(k)))
        return std::nullopt;
    return applicationSupportPath(kNoteDir + QLatin1Char('/') + list.at(k));
}

std::optional<QImage> ZyNote::imageForIndexPath(qsizetype index)
{
    const std::optional<QString> path = imagePathForIndexPath(index);
    if (!path)
        return std::nullopt;
    return readImage(*path);
}

bool ZyNote::deleteSnapCollectionItem(qsizetype index,
                                      const DeleteItemErrorHandler &deleteItemErrorHandler)
{
    core::consoleLine(QStringLiteral("delete-") + QString::number(index));
    // Besides finding the image, this rejects an index out of range and a name that
    // isSlideImageName refuses, before anything is changed.
    const std::optional<QString> path = imagePathForIndexPath(index);
    if (!path) {
        core::consoleLine(QStringLiteral("delete-slide-error-no-image-path"));
        return false;
    }
    QString error;
    std::optional<QJsonObject> document = readManifest(&error);
    if (!document) {
        core::consoleLine(QStringLiteral("delete-slide-read-error ") + error);
        return false;
    }
    // The path came from an earlier read of the manifest, so its name is kept to check that the
    // second read still has the same slide at this index.
    const QString name = lastPathComponent(*path);
    QJsonArray slides = slidesOf(*document);
    const qsizetype k = slides.size() - 1 - index;
    if (k < 0 || k >= slides.size())
        return false; // the manifest changed between the two reads

    // If a slide c is appended to a and b between the two reads, index 0 meant b and now means c.
    // The names differ, so nothing is deleted and the handler hears of it.
    if (stringValue(slides.at(k), JsonKey::fileName) != name) {
        if (deleteItemErrorHandler)
            deleteItemErrorHandler(index, std::nullopt);
        return false;
    }
    core::consoleLine(QStringLiteral("delete-slide-") + jsonText(slides.at(k)));
    slides.removeAt(k);
    document->insert(key(JsonKey::slides), slides);
    core::consoleLine(QStringLiteral("delete-slide-result-")
                      + jsonText(document->value(key(JsonKey::slides))));
    // The manifest goes first: when it cannot be rewritten, slide and image both stay.
    if (!writeManifest(*document, QStringLiteral("delete-slide-write-error ")))
        return false;
    // The result reports the manifest rewrite; it does not depend on this removal.
    removeItem(*path);
    return true;
}

// ---- sticker texts -----------------------------------------------------------------------

QString ZyNote::readJsonTextField(const std::optional<QString> &imagePath)
{
    QString error;
    const std::optional<QJsonObject> document = readManifest(&error);
    if (!document) {
        core::consoleLine(QStringLiteral("sticker-read-error ") + error);
        return {};
    }
    if (!imagePath)
        return {};
    const QString name = lastPathComponent(*imagePath);
    // The first slide with this name decides. writeJsonNote changes every slide of that name, so
    // the two agree even when a name occurs twice.
    for (const QJsonValue &slide : slidesOf(*document)) {
        if (stringValue(slide, JsonKey::fileName) == name) {
            core::consoleLine(QStringLiteral("sticker-read ") + jsonText(slide));
            return stringValue(slide, JsonKey::note);
        }
    }
    return {};
}

void ZyNote::writeJsonNote(const std::optional<QString> &text,
                           const std::optional<QString> &selectItemPath)
{
    QString error;
    std::optional<QJsonObject> document = readManifest(&error);
    if (!document) {
        core::consoleLine(QStringLiteral("sticker-read-error ") + error);
        return;
    }
    if (!selectItemPath)
        return;
    const QString name = lastPathComponent(*selectItemPath);
    QJsonArray slides = slidesOf(*document);
    // Returning here leaves a manifest without slides unwritten, so no empty "slides" member is
    // added.
    if (slides.isEmpty())
        return;
    for (qsizetype i = 0; i < slides.size(); ++i) {
        // toObject() gives a separate value, so the edited slide has to be put back with
        // replace().
        QJsonObject slide = slides.at(i).toObject();
        const QJsonValue fileName = slide.value(key(JsonKey::fileName));
        // Absent text changes no slide, whereas empty text clears the sticker. The isString() test
        // keeps a slide without a name from matching an empty name.
        if (text && fileName.isString() && fileName.toString() == name) {
            slide.insert(key(JsonKey::note), *text);
            slides.replace(i, slide);
        }
    }
    core::consoleLine(jsonText(slides));
    document->insert(key(JsonKey::slides), slides);
    core::consoleLine(QStringLiteral("sticker-create-slide-") + jsonText(*document));
    writeManifest(*document, QStringLiteral("sticker-create-slide-write-error "));
}

// ---- paths -------------------------------------------------------------------------------

QString ZyNote::noteDirPath()
{
    // With no application data folder the path is an empty string, here and in the two functions
    // below, so callers have to test for that.
    return applicationSupportPath(kNoteDir).value_or(QString());
}

QString ZyNote::noteFilePath(const QString &fileName)
{
    return applicationSupportPath(kNoteDir + QLatin1Char('/') + fileName).value_or(QString());
}

QString ZyNote::manifestJsonPath()
{
    return applicationSupportPath(kManifest).value_or(QString());
}

// ---- dates -------------------------------------------------------------------------------

QString ZyNote::currentTime()
{
    return timeStamp(QDateTime::currentDateTime());
}

QString ZyNote::timeStamp(const QDateTime &date)
{
    const QDateTime local = date.toLocalTime();
    // Zero-padded fields from year to second make the stamps sort by time: 5 March 2024, 09:07:02
    // gives "20240305-09-07-02". Two moments within one second give the same stamp.
    return QString::asprintf("%04d%02d%02d-%02d-%02d-%02d", local.date().year(),
                             local.date().month(), local.date().day(), local.time().hour(),
                             local.time().minute(), local.time().second());
}

QString ZyNote::dateToISOString(const QDateTime &date)
{
    const QDateTime local = date.toLocalTime();
    // The C locale keeps the digits plain ASCII whatever the user's language, as isoStringToDate
    // expects.
    QString text = QLocale::c().toString(local, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"));
    const int offset = local.offsetFromUtc();
    if (offset == 0)
        return text + QLatin1Char('Z');
    // The sign is written separately, so the division works on the absolute value: -12600 seconds
    // are 210 minutes, written "-03:30".
    const int minutes = std::abs(offset) / 60;
    return text + QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::optional<QDateTime> ZyNote::isoStringToDate(const QString &text)
{
    // A zone is required, either Z or an offset with or without its colon, so "+08:00" and "+0800"
    // both match. Text with fractions of a second does not.
    static const QRegularExpression iso(QStringLiteral(
        "^(\\d{4})-(\\d{2})-(\\d{2})T(\\d{2}):(\\d{2}):(\\d{2})(?:(Z)|([+-])(\\d{2}):?(\\d{2}))$"));
    const QRegularExpressionMatch match = iso.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt());
    // The pattern checks only the digits; this turns away dates such as 30 February and times such
    // as 24:00:00.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    int offset = 0;
    // Group 7 holds the Z; when it is empty, groups 8 to 10 hold the sign, hours and minutes.
    // "-03:30" gives (3 * 60 + 30) * 60 * -1 = -12600 seconds.
    if (match.captured(7).isEmpty()) {
        const int hours = match.captured(9).toInt();
        const int minutes = match.captured(10).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offset = (hours * 60 + minutes) * 60 * (match.captured(8) == QLatin1String("-") ? -1 : 1);
    }
    const QDateTime result(date, time, QTimeZone(offset));
    // An offset such as +23:00 passes the test above but is beyond what QTimeZone accepts, and the
    // invalid zone makes the date invalid.
    if (!result.isValid())
        return std::nullopt;
    // Still the same moment, only expressed in the local zone.
    return result.toLocalTime();
}

QString ZyNote::dateToString(const QDateTime &date)
{
    // A default-constructed QLocale takes the application's current default locale, so the same
    // date can read differently after that changes.
    const QLocale locale;
    return locale.toString(date.toLocalTime(), displayFormat(locale));
}

std::optional<QDateTime> ZyNote::stringToDate(const QString &text)
{
    const QLocale locale;
    // Works for text written by dateToString under the same locale. Whatever the short time leaves
    // out, such as seconds, is lost on the way back.
    const QDateTime date = locale.toDateTime(text, displayFormat(locale));
    if (!date.isValid())
        return std::nullopt;
    return date;
}

QString ZyNote::dateToDayString(const QDateTime &date)
{
    const QLocale locale;
    // The conversion to local time comes before the day is taken, since the day can differ: 23:30
    // UTC is already the next day at +08:00.
    return locale.toString(date.toLocalTime().date(), mediumDateFormat(locale));
}

QString ZyNote::dateToTimeString(const QDateTime &date)
{
    const QLocale locale;
    // Uses the same short time format as displayFormat, so this text equals the time part of
    // dateToString.
    return locale.toString(date.toLocalTime().time(), locale.timeFormat(QLocale::ShortFormat));
}
