/*
 * Turns a receiver's theme document into a theme stored on disk and in the user defaults.
 * parseJson cleans the document, starts three download steps that share one incoming folder, and
 * waits for them through a dispatch group. Each step notes the saved file names beside their
 * source keys and reports its part together with its failures. Only when every named image can be
 * read does the incoming folder replace the cache folder and the stored forms change; otherwise
 * the previous theme stays. The validity checks later read the stored form and its files back.
 */
#include "Palettor/Classes/ThemePelmoro.h"
#include "KwFileDownloader/KwFileDownloader.h"
#include "Palettor/Classes/ThemeTavloFirmware.h"
#include "core/Dispatch.h"
#include "core/Log.h"
#include "core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMutex>
#include <QRandomGenerator>

// Used for the warning about an md5 that cannot name a folder; progress lines go through
// core::consoleLine instead.
Q_LOGGING_CATEGORY(lcPalettor, "tavlo.palettor")

const QString kThemeKeyAppFunctions = QStringLiteral("app_functions");
const QString kThemeKeyDisplayName = QStringLiteral("name");
const QString kThemeKeyImageUrl = QStringLiteral("image");
const QString kThemeKeyColorHex = QStringLiteral("color");
const QString kThemeKeyHoverColorHex = QStringLiteral("hoverColor");
const QString kThemeKeyMainBackground = QStringLiteral("main_background");
const QString kThemeKeyLeftBackground = QStringLiteral("left_background");
const QString kThemeKeyLeftTopBackground = QStringLiteral("left_top_rect_image");
const QString kThemeKeyImageSizeDefault = QStringLiteral("default");
const QString kThemeKeyImageSizePortrait = QStringLiteral("portrait");
const QString kThemeKeyImageSizeLandscape = QStringLiteral("landscape");
const QString kThemeKeyDiscoveryIcon = QStringLiteral("discovery_icon");
const QString kThemeKeyDiscoveryIconTavlo = QStringLiteral("tavlo");
const QString kThemeKeyDiscoveryIconTavloSummit = QStringLiteral("tavlosummit");
const QString kThemeKeyDiscoveryIconTypeTavloClassic = QStringLiteral("tavlo_classic");
const QString kThemeKeyDiscoveryIconTypeTavloPlus = QStringLiteral("tavlo_plus");
const QString kThemeKeyDiscoveryIconTypeTavloMini = QStringLiteral("tavlo_mini");
const QString kThemeKeyDiscoveryIconTypeTavloBox = QStringLiteral("tavlo_box");
const QString kThemeKeyDiscoveryIconTypeTavloWire = QStringLiteral("tavlo_wire");
const QString kThemeKeyDiscoveryIconTypeSummitOne = QStringLiteral("1");
const QString kThemeKeyDiscoveryIconTypeSummitTwo = QStringLiteral("2");
const QString kThemeKeyDiscoveryIconTypeSummitPro = QStringLiteral("3");
const QString kThemeKeyDiscoveryIconTypeSummitMini = QStringLiteral("4");
// Holds the processed form, with the saved file names. The cleaned document as received is stored
// apart under kThemeKeyOriginalFWJsonKey.
const QString kThemeKeyUserdefaultKey = QStringLiteral("theme_fw_customization");
// Digest of the theme that the current one replaced; Palettor::setThemeID compares it with the
// current digest to notice a changed receiver theme.
const QString kThemeKeyUserdefaultPreviousMd5Key = QStringLiteral("theme_fw_customization_prev_md5");
const QString kThemeKeyOriginalFWJsonKey = QStringLiteral("theme_fw_customization_original");
const QString kThemePelmoroErrorDomain = QStringLiteral("kThemePelmoroErrorDomain");
const qint64 kThemePelmoroErrorCodeGenreal = 10000;
// Takes the place of an md5 that is absent, empty or unusable as a folder name, so such a theme is
// cached in "theme_EMPTY_MD5_FIX_IT".
const QString kThemePelmoroEmptyMd5 = QStringLiteral("EMPTY_MD5_FIX_IT");

namespace {

const QString kMd5Key = QStringLiteral("md5");
// errorWithURLDownloadErrors writes the failures under this key and the report block in parseJson
// reads them from it; both must use the same one.
const QString kFailedURLsKey = QStringLiteral("failedURLs");
const QString kUnknownFailure = QStringLiteral("Unknown");

// Both tests look at the exact type and convert nothing. A number such as 12, which toString()
// would turn into "12", is therefore not accepted as an image path.
bool isMap(const QVariant &v) { return v.typeId() == QMetaType::QVariantMap; }
bool isText(const QVariant &v) { return v.typeId() == QMetaType::QString; }

// JSON nulls cannot be stored in the user defaults: entries holding null are left out.
QVariant withoutNulls(const QVariant &value)
{
    if (isMap(value)) {
        QVariantMap out;
        const QVariantMap in = value.toMap();
        for (auto it = in.cbegin(); it != in.cend(); ++it) {
            // The key goes with its null value, but a dictionary emptied this way stays: {"a":
            // null, "b": {"c": null}} becomes {"b": {}}.
            if (it.value().isNull() || !it.value().isValid())
                continue;
            out.insert(it.key(), withoutNulls(it.value()));
        }
        return out;
    }
    if (value.typeId() == QMetaType::QVariantList) {
        QVariantList out;
        // Dropping an item shifts the later ones: [1, null, 3] becomes [1, 3].
        for (const QVariant &item : value.toList())
            if (!item.isNull() && item.isValid())
                out << withoutNulls(item);
        return out;
    }
    return value;
}

// The last path component of a saved file's location; null when there is none.
QString lastComponent(const QString &location)
{
    const QString name = QFileInfo(location).fileName();
    // An empty name is turned into a null string because the callers test with isNull() to tell
    // whether a file was saved.
    return name.isEmpty() ? QString() : name;
}

// The last path component of an image URL's path, as the downloaded file is named after it.
QString lastUrlComponent(const QUrl &url)
{
    // path() leaves out the query and the fragment, so an address ending in "/theme/music.png?v=2"
    // gives "music.png". A path that ends in a slash gives an empty text.
    return QFileInfo(url.path()).fileName();
}

// Removes a cache folder of the Documents folder: a link is removed, never followed.
void removeThemeFolder(const QString &md5)
{
    // The name becomes part of a path that is deleted recursively, so it must be one component;
    // with a slash or ".." in it the path could lead to another folder.
    if (!ThemePelmoro::isSafePathComponent(md5))
        return;
    const QString documents = ThemePelmoro::documentsPath();
    if (documents.isEmpty())
        return;
    const QString path = documents + QLatin1Char('/') + ThemePelmoro::themeDirPath(md5);
    const QFileInfo info(path);
    // Asked before isDir(), which follows links and would answer true for a link to a folder.
    if (info.isSymLink()) {
        QFile::remove(path);
        return;
    }
    if (info.isDir())
        QDir(path).removeRecursively();
}

// The folder a parse downloads into before its theme is complete: "theme_<md5>.incoming".
const QString kIncomingSuffix = QStringLiteral(".incoming");

// Only joins the parts and checks neither of them; moveIntoPlace tests the Documents path and the
// md5 before it calls this.
QString themeFolderPath(const QString &md5)
{
    return ThemePelmoro::documentsPath() + QLatin1Char('/') + ThemePelmoro::themeDirPath(md5);
}

// Replaces the cache folder of `md5` by the folder of `from`, each a plain folder of the
// Documents folder; an old folder of that md5 is put aside first and restored on failure.
bool moveIntoPlace(const QString &from, const QString &md5)
{
    if (ThemePelmoro::documentsPath().isEmpty() || !ThemePelmoro::isSafePathComponent(md5))
        return false;
    const QString source = themeFolderPath(from);
    const QString target = themeFolderPath(md5);
    const QString aside = themeFolderPath(md5 + QStringLiteral(".outgoing"));
    // A folder left there by an interrupted run would make the rename below fail. For md5 "abc"
    // the old theme_abc is parked as theme_abc.outgoing while theme_abc.incoming takes its name.
    removeThemeFolder(md5 + QStringLiteral(".outgoing"));
    const QFileInfo existing(target);
    // exists() follows links and answers false for one whose target is gone, so the link itself is
    // asked about as well; it would still occupy the name.
    const bool hadTarget = existing.exists() || existing.isSymLink();
    if (hadTarget && !QDir().rename(target, aside))
        return false;
    // Both folders lie in the Documents folder, so this is a rename and not a copy: the target
    // name never shows a half-filled folder.
    if (!QDir().rename(source, target)) {
        if (hadTarget)
            QDir().rename(aside, target);
        return false;
    }
    // The old folder is deleted only after the new one has its name, since until then it is needed
    // to undo the step.
    if (hadTarget)
        removeThemeFolder(md5 + QStringLiteral(".outgoing"));
    return true;
}

// The images a processed theme names, each as its source key and the saved file's name
// (null when none was recorded): app functions under a usable key, the three sizes of the
// three backgrounds, the receiver types of the two discovery sets. Paths that are no text
// or empty name nothing.
QList<QPair<QString, QString>> namedImages(const QVariantMap &theme)
{
    QList<QPair<QString, QString>> out;
    // Lists an image by its source path, whether or not a file was saved for it. That is how an
    // image that was never fetched can be found: its second value is null. With "image":
    // "theme/music.png" and "image_file_path": "music_music.png" under "music", the pair is
    // ("music", "music_music.png").
    const auto add = [&out](const QVariantMap &holder, const QString &key, const QString &sourceKey) {
        const QVariant path = holder.value(key);
        if (!isText(path) || path.toString().isEmpty())
            return;
        const QVariant saved = holder.value(themeFWFilePathKey(key));
        out.append({sourceKey, isText(saved) ? saved.toString() : QString()});
    };
    const QVariantMap functions = theme.value(kThemeKeyAppFunctions).toMap();
    // The key test matches the one in downloadFileName: a function whose key cannot be part of a
    // file name is not downloaded, so it must not be listed as missing either.
    for (auto it = functions.cbegin(); it != functions.cend(); ++it)
        if (isMap(it.value()) && ThemePelmoro::isSafePathComponent(it.key()))
            add(it.value().toMap(), kThemeKeyImageUrl, it.key());
    for (const QString &section : {kThemeKeyMainBackground, kThemeKeyLeftBackground, kThemeKeyLeftTopBackground}) {
        // value() and toMap() give empty results for absent or differently typed entries, so a
        // document without this section adds nothing.
        const QVariant images = theme.value(section).toMap().value(kThemeKeyImageUrl);
        if (isMap(images))
            for (const QString &size : {kThemeKeyImageSizeDefault, kThemeKeyImageSizePortrait, kThemeKeyImageSizeLandscape})
                add(images.toMap(), size, section + QLatin1Char('_') + size);
    }
    // The pair's key joins set and type, for example "tavlo_tavlo_mini", which keeps entries of
    // the two sets apart in the list of missing images.
    const QVariantMap icons = theme.value(kThemeKeyDiscoveryIcon).toMap();
    for (const QString &set : {kThemeKeyDiscoveryIconTavlo, kThemeKeyDiscoveryIconTavloSummit}) {
        const QVariant types = icons.value(set);
        if (!isMap(types))
            continue;
        for (const QString &type : {kThemeKeyDiscoveryIconTypeTavloClassic, kThemeKeyDiscoveryIconTypeTavloPlus,
                                    kThemeKeyDiscoveryIconTypeTavloMini, kThemeKeyDiscoveryIconTypeTavloBox,
                                    kThemeKeyDiscoveryIconTypeTavloWire, kThemeKeyDiscoveryIconTavlo,
                                    kThemeKeyDiscoveryIconTypeSummitOne, kThemeKeyDiscoveryIconTypeSummitTwo,
                                    kThemeKeyDiscoveryIconTypeSummitPro, kThemeKeyDiscoveryIconTypeSummitMini,
                                    kThemeKeyDiscoveryIconTavloSummit})
            add(types.toMap(), type, set + QLatin1Char('_') + type);
    }
    return out;
}

// True when `fileName` is a readable plain file of `folder` (a full path).
bool readableIn(const QString &folder, const QString &fileName)
{
    // Also turns away the null name of an image without a saved file, so such an image counts as
    // unreadable.
    if (folder.isEmpty() || !ThemePelmoro::isSafePathComponent(fileName))
        return false;
    const QString path = folder + QLatin1Char('/') + fileName;
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    // Opening a file does not prove that its content can be read, so it is read to the end before
    // the error is checked. An empty file passes.
    file.readAll();
    return file.error() == QFileDevice::NoError;
}

// One step's shared state: the sections it fills in and its failures. Completions come on
// the main queue from the downloader; the lock keeps merges whole wherever they run.
struct StepState
{
    // Taken by each download's completion and by finishStep's block. It is not recursive, so code
    // that runs under it must not take it again.
    QMutex mutex;
    QVariantMap sections;                 // section name -> mutable section
    QMap<QString, core::Error> failures;  // failure key -> download error
    // Counts the step's running downloads; finishStep's block waits for the count to return to
    // zero.
    core::DispatchGroup group;
};

// Sets up a downloader for one step. File names handed to it are relative to the Documents folder,
// a file already present is replaced, and size and time are limited by the class constants.
KwFileDownloader themeDownloader()
{
    KwFileDownloader downloader;
    downloader.setFileExistAction(kKwFileExistActionReplace);
    downloader.setBaseFolder(ThemePelmoro::documentsPath());
    downloader.setMaximumSize(ThemePelmoro::kMaxImageBytes);
    downloader.setTimeout(std::chrono::milliseconds(ThemePelmoro::kImageTimeoutMs));
    return downloader;
}

} // namespace

struct ThemePelmoro::Impl
{
    // Guards host, which may be set while a step reads it. Mutable because the const getter locks
    // it too.
    mutable QMutex mutex;
    QUrl host;
};

ThemePelmoro::ThemePelmoro() : d(std::make_shared<Impl>()) {}
ThemePelmoro::~ThemePelmoro() = default;

// Returns a copy made under the lock, so the caller can go on using it while setHost stores
// another.
QUrl ThemePelmoro::host() const
{
    QMutexLocker lock(&d->mutex);
    return d->host;
}

void ThemePelmoro::setHost(const QUrl &host)
{
    QMutexLocker lock(&d->mutex);
    d->host = host;
}

// Decides whether a text may serve as one folder or file name. "music" and "a.png" pass; an empty
// text, ".", "..", "a/b" and a text with a zero character do not. Names taken from the document
// pass through here before they become part of a path.
bool ThemePelmoro::isSafePathComponent(const QString &text)
{
    return !text.isEmpty() && text != QLatin1String(".") && text != QLatin1String("..")
        && !text.contains(QLatin1Char('/')) && !text.contains(QChar(0));
}

// "abc" gives "theme_abc", relative to the Documents folder. The md5 is not checked here, so
// callers test it with isSafePathComponent.
QString ThemePelmoro::themeDirPath(const QString &md5)
{
    return QStringLiteral("theme_") + md5;
}

QUrl ThemePelmoro::fwThemeFilePath(const QString &path) const
{
    // An empty URL means that there is nothing to fetch; the download steps skip such an image.
    if (path.isNull())
        return {};
    const QUrl base = host();
    // Without a host the path has to be a complete address itself.
    if (base.isEmpty())
        return QUrl(path);
    // Joined as one path below the server's root: however many slashes lead, the image stays
    // on the document's server.
    QString relative = path;
    // With two slashes left in front, "//theme/a.png" would be read as a server named "theme".
    // Stripped and joined again it becomes "/theme/a.png" below the host.
    while (relative.startsWith(QLatin1Char('/')))
        relative.remove(0, 1);
    const QUrl reference(QLatin1Char('/') + relative);
    if (!reference.isValid())
        return {};
    // The reference starts with one slash, so it replaces a path that the host URL may have. A
    // text that looks like a full address also ends up as a path on the host.
    return base.resolved(reference);
}

// MARK: - Stored form

QString ThemePelmoro::storedMd5()
{
    // Null covers both an absent md5 and one that is not text; parseJson takes null to mean that
    // no theme came before.
    const QVariant md5 = ThemeTavloFirmware::jsonDic().value(kMd5Key);
    return isText(md5) ? md5.toString() : QString();
}

QString ThemePelmoro::storedPreviousMd5()
{
    const QVariant md5 =
        core::UserDefaults::standard().objectForKey(kThemeKeyUserdefaultPreviousMd5Key);
    return isText(md5) ? md5.toString() : QString();
}

QString ThemePelmoro::themeImageFilePath(const QString &fileName)
{
    const QString md5 = storedMd5();
    const QString documents = documentsPath();
    if (!isSafePathComponent(fileName) || !isSafePathComponent(md5) || documents.isEmpty())
        return {};
    return documents + QLatin1Char('/') + themeDirPath(md5) + QLatin1Char('/') + fileName;
}

void ThemePelmoro::createThemeDir(const QString &md5)
{
    const QString documents = documentsPath();
    if (!isSafePathComponent(md5) || documents.isEmpty())
        return;
    // mkpath creates missing parent folders and also succeeds when the folder is already there.
    QDir().mkpath(documents + QLatin1Char('/') + themeDirPath(md5));
}

bool ThemePelmoro::checkValidity()
{
    const QVariant stored = core::UserDefaults::standard().objectForKey(kThemeKeyUserdefaultKey);
    // With nothing stored there is nothing to repair, so Palettor keeps its current theme.
    if (!stored.isValid())
        return true;
    // Two passes are needed: this one finds recorded files that cannot be read, the loop after it
    // finds images for which no file was recorded.
    if (!checkValidityDict(stored.toMap()))
        return false;
    // A theme that names an image without a file for it (its download failed) is not whole.
    for (const auto &[sourceKey, saved] : namedImages(stored.toMap()))
        if (saved.isNull())
            return false;
    return true;
}

// Walks nested dictionaries and checks the entries whose key ends in "_file_path". In {"image":
// "theme/a.png", "image_file_path": "music_a.png"} only the second entry is looked up on disk. One
// bad entry fails the whole theme, and lists are not searched.
bool ThemePelmoro::checkValidityDict(const QVariantMap &dict)
{
    static const QString suffix = themeFWFilePathKey(QString());
    for (auto it = dict.cbegin(); it != dict.cend(); ++it) {
        if (isMap(it.value())) {
            if (!checkValidityDict(it.value().toMap()))
                return false;
        } else if (it.key().endsWith(suffix)) {
            if (!isText(it.value()) || !checkValidityString(it.value().toString()))
                return false;
        }
    }
    return true;
}

// Resolves the name against the stored theme's folder, unlike readableIn, which is given its
// folder because parseJson checks files before they are moved.
bool ThemePelmoro::checkValidityString(const QString &fileName)
{
    const QString path = themeImageFilePath(fileName);
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return false;
    file.readAll();
    return file.error() == QFileDevice::NoError;
}

// Packs a step's failures into one error. Its user info is {"failedURLs": {failure key: user info
// of that download's error}}; the codes and messages of the single errors are not carried over.
core::Error ThemePelmoro::errorWithURLDownloadErrors(const QMap<QString, core::Error> &errors)
{
    QVariantMap failed;
    for (auto it = errors.cbegin(); it != errors.cend(); ++it)
        failed.insert(it.key(), it.value().userInfo);
    return core::Error(kThemePelmoroErrorDomain, kThemePelmoroErrorCodeGenreal,
                       QStringLiteral("Theme image downloads failed"),
                       QVariantMap{{kFailedURLsKey, failed}});
}

// MARK: - Download steps

namespace {

// Everything a step needs to start one download and merge its outcome.
struct Download
{
    QUrl url;
    QString fileName;   // relative to the Documents folder
    // Put in front of the saved name to form the failure key, for example "function_music_a.png",
    // so the combined error tells which step an image belonged to.
    QString failurePrefix;
    // Called with the step's lock held, so it may change the sections but must not lock the state.
    std::function<void(QVariantMap &sections, const QString &savedName)> record;
};

void runDownloads(const std::shared_ptr<StepState> &state, const QList<Download> &downloads)
{
    const KwFileDownloader downloader = themeDownloader();
    for (const Download &download : downloads) {
        // Entered before the download starts; otherwise a quick completion could leave the group
        // before it was counted.
        state->group.enter();
        // The callback holds the state by shared pointer and the download by value, as both must
        // outlive this loop.
        downloader.downloadURL(
            download.url, download.fileName, nullptr,
            [state, download](const QUrl &, const QString &location,
                              const core::OptionalError &error) {
                {
                    // The inner block releases the lock before leave(), because the last leave()
                    // lets finishStep's block run, and that takes the same lock.
                    QMutexLocker lock(&state->mutex);
                    const QString saved = lastComponent(location);
                    // A failed image gets no saved name, so namedImages later reports it as null.
                    if (error) {
                        state->failures.insert(download.failurePrefix
                                                   + (saved.isNull() ? kUnknownFailure : saved),
                                               *error);
                    } else {
                        download.record(state->sections, saved);
                    }
                }
                state->group.leave();
            });
    }
}

// The relative file name of a download: cache folder, "/", source key, "_", the URL's last
// path component; null when the result would not be one plain file name in that folder.
QString downloadFileName(const QString &md5, const QString &sourceKey, const QUrl &url)
{
    // Both parts come from the document. A null result makes the caller skip the image.
    if (!ThemePelmoro::isSafePathComponent(md5) || !ThemePelmoro::isSafePathComponent(sourceKey))
        return {};
    // The joined name is tested again because it now holds a part of the URL. For md5
    // "abc.incoming", key "music" and a URL ending in "/a.png" the result is
    // "theme_abc.incoming/music_a.png".
    const QString name = sourceKey + QLatin1Char('_') + lastUrlComponent(url);
    if (!ThemePelmoro::isSafePathComponent(name))
        return {};
    return ThemePelmoro::themeDirPath(md5) + QLatin1Char('/') + name;
}

// Sets map[path...][key] = value, every level a dictionary.
void setAt(QVariantMap &root, const QStringList &path, const QString &key, const QVariant &value)
{
    // The recursion ends at the dictionary that takes the value. With path {"app_functions",
    // "music"} and key "image_file_path" the name lands beside that function's "image" entry.
    if (path.isEmpty()) {
        root.insert(key, value);
        return;
    }
    // Nested dictionaries are values, so this is a copy that has to be inserted again below, or
    // the change would be lost. A missing level starts as an empty dictionary.
    QVariantMap child = root.value(path.first()).toMap();
    setAt(child, path.mid(1), key, value);
    root.insert(path.first(), child);
}

void finishStep(const std::shared_ptr<StepState> &state, ThemePelmoro::StepBlock result,
                std::function<QVariantMap(const QVariantMap &sections)> makeResult,
                QString endLine)
{
    // Runs on the main queue once the step's downloads have ended. The callables are moved in
    // because this function returns long before they are used.
    state->group.notify(core::DispatchQueue::main(), [state, result = std::move(result),
                                                      makeResult = std::move(makeResult),
                                                      endLine = std::move(endLine)] {
        QVariantMap sections;
        core::OptionalError error;
        {
            QMutexLocker lock(&state->mutex);
            // Copied under the lock and handed on after it is released, so the caller's block
            // never runs with the lock held.
            sections = state->sections;
            if (!state->failures.isEmpty())
                error = ThemePelmoro::errorWithURLDownloadErrors(state->failures);
        }
        // The sections are passed on even when there is an error, so the caller sees what did
        // succeed.
        if (result)
            result(makeResult(sections), error);
        core::consoleLine(endLine);
    });
}

} // namespace

// Fetches one image per function and records its file name as "image_file_path" in that function's
// entry. Functions without a usable image keep their entry unchanged in the result. When called
// from parseJson, the md5 in the document is the name of the incoming folder, which is where the
// files go.
void ThemePelmoro::downloadAppFunctionImages(const QVariantMap &json, StepBlock result)
{
    auto state = std::make_shared<StepState>();
    const QVariant functions = json.value(kThemeKeyAppFunctions);
    const bool present = isMap(functions);
    const QString md5 = json.value(kMd5Key).toString();
    QList<Download> downloads;
    if (present) {
        const QVariantMap items = functions.toMap();
        // Filled in before the downloads start, so no lock is needed yet and the completions find
        // the entries to extend.
        state->sections.insert(kThemeKeyAppFunctions, items);
        for (auto it = items.cbegin(); it != items.cend(); ++it) {
            const QString key = it.key();
            if (!isMap(it.value()))
                continue;
            const QVariant image = it.value().toMap().value(kThemeKeyImageUrl);
            // An image that is no text gives an empty URL and is skipped like a path without an
            // address.
            const QUrl url = isText(image) ? fwThemeFilePath(image.toString()) : QUrl();
            if (url.isEmpty() || !url.isValid())
                continue;
            const QString fileName = downloadFileName(md5, key, url);
            if (fileName.isNull())
                continue;
            downloads << Download{url, fileName, QStringLiteral("function_"),
                                  [key](QVariantMap &sections, const QString &saved) {
                                      setAt(sections, {kThemeKeyAppFunctions, key},
                                            themeFWFilePathKey(kThemeKeyImageUrl), saved);
                                  }};
        }
    }
    runDownloads(state, downloads);
    finishStep(state, std::move(result),
               [present](const QVariantMap &sections) {
                   // Without this section the result is empty, so parseJson does not add an
                   // "app_functions" entry that the document never had.
                   if (!present)
                       return QVariantMap();
                   return QVariantMap{{kThemeKeyAppFunctions, sections.value(kThemeKeyAppFunctions)}};
               },
               QStringLiteral("theme app func end"));
}

// Handles three sections with up to three sizes each, nested one level deeper than the app
// functions. The file for the portrait size of the main background is recorded in main_background,
// image, under "portrait_file_path".
void ThemePelmoro::downloadBackgroundImages(const QVariantMap &json, StepBlock result)
{
    auto state = std::make_shared<StepState>();
    const QString md5 = json.value(kMd5Key).toString();
    const QList<QPair<QString, QString>> sections = {
        {kThemeKeyMainBackground, QStringLiteral("backgroundMain_")},
        {kThemeKeyLeftBackground, QStringLiteral("backgroundLeft_")},
        {kThemeKeyLeftTopBackground, QStringLiteral("backgroundTopLeft_")},
    };
    const QStringList sizes = {kThemeKeyImageSizeDefault, kThemeKeyImageSizePortrait,
                               kThemeKeyImageSizeLandscape};
    QStringList present;
    QList<Download> downloads;
    for (const auto &[section, prefix] : sections) {
        const QVariant value = json.value(section);
        if (!isMap(value))
            continue;
        // Remembered even when the section has no images, so that its other entries, such as
        // colours, still reach the result.
        present << section;
        state->sections.insert(section, value);
        const QVariant images = value.toMap().value(kThemeKeyImageUrl);
        if (!isMap(images))
            continue;
        for (const QString &size : sizes) {
            const QVariant path = images.toMap().value(size);
            const QUrl url = isText(path) ? fwThemeFilePath(path.toString()) : QUrl();
            if (url.isEmpty() || !url.isValid())
                continue;
            const QString fileName = downloadFileName(md5, size, url);
            if (fileName.isNull())
                continue;
            // The section is captured by an initialiser because C++17 does not allow a structured
            // binding to be captured directly.
            downloads << Download{url, fileName, prefix,
                                  [section = section, size](QVariantMap &all, const QString &saved) {
                                      setAt(all, {section, kThemeKeyImageUrl},
                                            themeFWFilePathKey(size), saved);
                                  }};
        }
    }
    runDownloads(state, downloads);
    finishStep(state, std::move(result),
               [present](const QVariantMap &all) {
                   QVariantMap out;
                   for (const QString &section : present)
                       out.insert(section, all.value(section));
                   return out;
               },
               QStringLiteral("theme bg end"));
}

// Fetches the icons of the two receiver families, each with its own list of types. Inside the step
// the sets are top-level sections; they are put under "discovery_icon" only when the result is
// made.
void ThemePelmoro::downloadDiscoveryIcon(const QVariantMap &json, StepBlock result)
{
    auto state = std::make_shared<StepState>();
    const QString md5 = json.value(kMd5Key).toString();
    const QVariant icons = json.value(kThemeKeyDiscoveryIcon);
    // An absent or differently typed entry is treated as empty: no downloads start and the step
    // still reports.
    const QVariantMap iconSets = isMap(icons) ? icons.toMap() : QVariantMap();
    const QList<std::tuple<QString, QString, QStringList>> sets = {
        {kThemeKeyDiscoveryIconTavlo, QStringLiteral("tavloIcons_"),
         {kThemeKeyDiscoveryIconTypeTavloClassic, kThemeKeyDiscoveryIconTypeTavloPlus,
          kThemeKeyDiscoveryIconTypeTavloMini, kThemeKeyDiscoveryIconTypeTavloBox,
          kThemeKeyDiscoveryIconTypeTavloWire, kThemeKeyDiscoveryIconTavlo}},
        {kThemeKeyDiscoveryIconTavloSummit, QStringLiteral("tavloSummitIcons_"),
         {kThemeKeyDiscoveryIconTypeSummitOne, kThemeKeyDiscoveryIconTypeSummitTwo,
          kThemeKeyDiscoveryIconTypeSummitPro, kThemeKeyDiscoveryIconTypeSummitMini,
          kThemeKeyDiscoveryIconTavloSummit}},
    };
    QStringList present;
    QList<Download> downloads;
    for (const auto &[set, prefix, types] : sets) {
        const QVariant value = iconSets.value(set);
        if (!isMap(value))
            continue;
        present << set;
        // The whole set is copied, so types outside the list stay in the result without a saved
        // file name.
        state->sections.insert(set, value);
        for (const QString &type : types) {
            const QVariant path = value.toMap().value(type);
            const QUrl url = isText(path) ? fwThemeFilePath(path.toString()) : QUrl();
            if (url.isEmpty() || !url.isValid())
                continue;
            const QString fileName = downloadFileName(md5, type, url);
            if (fileName.isNull())
                continue;
            downloads << Download{url, fileName, prefix,
                                  [set = set, type](QVariantMap &all, const QString &saved) {
                                      setAt(all, {set}, themeFWFilePathKey(type), saved);
                                  }};
        }
    }
    runDownloads(state, downloads);
    finishStep(state, std::move(result),
               [present](const QVariantMap &all) {
                   QVariantMap out;
                   for (const QString &set : present)
                       out.insert(set, all.value(set));
                   // Returned even when neither set is present, so the processed theme then holds
                   // an empty "discovery_icon" dictionary.
                   return QVariantMap{{kThemeKeyDiscoveryIcon, out}};
               },
               QStringLiteral("theme discovery end"));
}

// MARK: - Parse

namespace {
struct ParseState
{
    // Gathers the results of the three steps. No lock is needed, since finishStep calls the report
    // blocks on the main queue, where the final block runs as well.
    QVariantMap results;
    QVariantMap failures; // failure key -> download error's user info
    core::DispatchGroup group;
};
} // namespace

// Runs in three stages: prepare the document and an empty incoming folder, start the three steps,
// then check and store on the main queue. It returns before the downloads end, and the outcome
// comes through the result block.
void ThemePelmoro::parseJson(const QVariantMap &json, ResultBlock result)
{
    core::consoleLine(QStringLiteral("theme parse start"));

    // Done first because this cleaned document is what later goes into the user defaults.
    QVariantMap document = withoutNulls(json).toMap();
    const QVariant given = json.value(kMd5Key);
    QString md5 = isText(given) ? given.toString() : QString();
    if (!isSafePathComponent(md5)) {
        // Only an md5 that is present but unusable is worth a warning; an absent or empty one is
        // replaced silently.
        if (given.isValid() && !md5.isEmpty())
            qCWarning(lcPalettor) << "theme md5 is not a plain folder name, cached as"
                                  << kThemePelmoroEmptyMd5;
        md5 = kThemePelmoroEmptyMd5;
        document.insert(kMd5Key, md5);
    }
    // The images go into a folder of their own; it takes the place of the theme's cache folder
    // only when every image is on disk, so a theme whose downloads fail replaces nothing.
    const QString incoming = md5 + kIncomingSuffix;
    // Clears what a broken-off parse may have left; old files there could pass for freshly
    // downloaded images.
    removeThemeFolder(incoming);
    createThemeDir(incoming);
    // Only the md5 differs: the steps derive their folder from it and so write to
    // theme_abc.incoming, while the untouched document keeps "abc" for storing.
    QVariantMap downloadDocument = document;
    downloadDocument.insert(kMd5Key, incoming);

    auto state = std::make_shared<ParseState>();
    // Makes one completion block per step. The steps return different top-level keys, so their
    // results can be inserted into one dictionary without replacing each other.
    auto report = [state](const QString &line) {
        return [state, line](const QVariantMap &stepResult, const core::OptionalError &error) {
            core::consoleLine(line);
            for (auto it = stepResult.cbegin(); it != stepResult.cend(); ++it)
                state->results.insert(it.key(), it.value());
            if (error) {
                // Takes the failures out of their "failedURLs" wrapper; the final error then holds
                // them directly as its user info.
                const QVariantMap failed = error->userInfo.value(kFailedURLsKey).toMap();
                for (auto it = failed.cbegin(); it != failed.cend(); ++it)
                    state->failures.insert(it.key(), it.value());
            }
            // Comes last, since the final block may run as soon as the third step has left and
            // must find its results merged.
            state->group.leave();
        };
    };
    // Each step is entered before it starts, so the group cannot run empty while later steps are
    // still to come.
    state->group.enter();
    downloadAppFunctionImages(downloadDocument, report(QStringLiteral("theme app function end")));
    state->group.enter();
    downloadBackgroundImages(downloadDocument, report(QStringLiteral("theme background end")));
    state->group.enter();
    downloadDiscoveryIcon(downloadDocument, report(QStringLiteral("theme discovery end")));

    state->group.notify(core::DispatchQueue::main(), [state, md5, incoming, document,
                                                      result = std::move(result)] {
        core::OptionalError error;
        if (!state->failures.isEmpty())
            error = core::Error(kThemePelmoroErrorDomain, kThemePelmoroErrorCodeGenreal,
                                QStringLiteral("Theme image downloads failed"), state->failures);
        // The stored theme is built from the steps' results, so other top-level entries of the
        // document survive only in the original form. The real md5 is put in here, as the steps
        // knew only the incoming name.
        QVariantMap processed = state->results;
        processed.insert(kMd5Key, md5);
        // Every image the theme names must be on disk before it replaces the stored one: an
        // image that was never fetched (its path gave no address) counts as missing too.
        if (!error) {
            QVariantMap missing;
            // The files are checked where they were downloaded, before anything is moved, so a
            // failed check leaves the current cache folder alone.
            for (const auto &[sourceKey, saved] : namedImages(processed))
                if (!readableIn(themeFolderPath(incoming), saved))
                    missing.insert(QStringLiteral("missing_") + sourceKey, QVariantMap());
            // The folder is moved only after the check found nothing missing; a failed move is
            // reported like a missing image, under "store_Unknown".
            if (missing.isEmpty() && !moveIntoPlace(incoming, md5))
                missing.insert(QStringLiteral("store_") + kUnknownFailure, QVariantMap());
            if (!missing.isEmpty())
                error = core::Error(kThemePelmoroErrorDomain, kThemePelmoroErrorCodeGenreal,
                                    QStringLiteral("Theme images are missing"), missing);
        }
        if (error) {
            // The last good theme stays as it was: its folder, its stored forms.
            removeThemeFolder(incoming);
        } else {
            auto &defaults = core::UserDefaults::standard();
            // Read before the stored form is removed below, while the md5 of the replaced theme
            // can still be found there.
            const QString old = storedMd5();
            // Removed and synchronised before the old folder is deleted, so the defaults never
            // name a theme whose files are already gone.
            defaults.removeObject(kThemeKeyUserdefaultKey);
            defaults.synchronize();
            // With an equal md5 the folder now holds the new images, and removing it would delete
            // what was just moved in.
            if (!old.isNull() && old != md5)
                removeThemeFolder(old);
            defaults.setObject(kThemeKeyOriginalFWJsonKey, document);
            defaults.setObject(kThemeKeyUserdefaultKey, processed);
            // With "a" stored, parsing "b" records "a" as the previous digest; parsing "b" again
            // records "b", and setThemeID(3) then sees no change.
            if (old.isNull())
                defaults.removeObject(kThemeKeyUserdefaultPreviousMd5Key);
            else
                defaults.setString(kThemeKeyUserdefaultPreviousMd5Key, old);
            defaults.synchronize();
        }
        // The block gets a theme object on failure too, so callers have to look at the error to
        // learn whether the new theme was stored.
        if (result)
            result(std::make_shared<ThemeTavloFirmware>(), error);
        core::consoleLine(QStringLiteral("theme end"));
    });
}

// MARK: - Samples

QString ThemePelmoro::randomStringWithLength(int length)
{
    // The set has 62 characters, so bounded() picks an index from 0 to 61. The texts are sample
    // digests without characters that a folder name could not hold.
    static const QString letters =
        QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    QString out;
    // A negative length reserves nothing and skips the loop, which gives an empty text.
    out.reserve(qMax(0, length));
    for (int i = 0; i < length; ++i)
        out.append(letters.at(int(QRandomGenerator::global()->bounded(quint32(letters.size())))));
    return out;
}

// Has no slash at the end; sampleJson adds "/theme/" itself.
QUrl ThemePelmoro::sampleJsonHost()
{
    return QUrl(QStringLiteral("https://images.example.com"));
}

namespace {
// Builds one complete document for the three public samples, which differ in the text put before
// the image names. It fills the sections that the download steps read, so a parse of it goes
// through every step.
QVariantMap sampleDocument(bool randomMd5, const QString &imageBase)
{
    // With the base "theme/" the name "music" becomes "theme/music.png".
    auto image = [&](const QString &name) { return imageBase + name + QStringLiteral(".png"); };
    auto function = [&](const QString &label, const QString &icon, const QString &colour,
                        const QString &hover) {
        return QVariantMap{{kThemeKeyDisplayName, label},
                           {kThemeKeyImageUrl, image(icon)},
                           {kThemeKeyColorHex, colour},
                           {kThemeKeyHoverColorHex, hover}};
    };
    // One name yields three images: "main" gives main.png, main_portrait.png and
    // main_landscape.png, plus two colours beside them.
    auto sizes = [&](const QString &name) {
        return QVariantMap{{kThemeKeyImageUrl,
                            QVariantMap{{kThemeKeyImageSizeDefault, image(name)},
                                        {kThemeKeyImageSizePortrait, image(name + QStringLiteral("_portrait"))},
                                        {kThemeKeyImageSizeLandscape, image(name + QStringLiteral("_landscape"))}}},
                           {QStringLiteral("color"), QStringLiteral("223344")},
                           {QStringLiteral("color_second"), QStringLiteral("334455")}};
    };
    // The types match the lists in downloadDiscoveryIcon; a type added there needs an entry here
    // to be covered by the samples.
    QVariantMap tavlo, summit;
    for (const QString &type : {kThemeKeyDiscoveryIconTypeTavloClassic, kThemeKeyDiscoveryIconTypeTavloPlus,
                                kThemeKeyDiscoveryIconTypeTavloMini, kThemeKeyDiscoveryIconTypeTavloBox,
                                kThemeKeyDiscoveryIconTypeTavloWire, kThemeKeyDiscoveryIconTavlo})
        tavlo.insert(type, image(QStringLiteral("icon_") + type));
    for (const QString &type : {kThemeKeyDiscoveryIconTypeSummitOne, kThemeKeyDiscoveryIconTypeSummitTwo,
                                kThemeKeyDiscoveryIconTypeSummitPro, kThemeKeyDiscoveryIconTypeSummitMini,
                                kThemeKeyDiscoveryIconTavloSummit})
        summit.insert(type, image(QStringLiteral("summit_icon_") + type));
    // A random md5 makes each sample count as a different theme with its own folder. The fixed
    // text names the same folder every time, so a repeated parse replaces it.
    return {
        {QStringLiteral("md5"),
         randomMd5 ? ThemePelmoro::randomStringWithLength(12) : QStringLiteral("md5 checksum")},
        {kThemeKeyAppFunctions,
         QVariantMap{{QStringLiteral("music"), function(QStringLiteral("Music"), QStringLiteral("music"), QStringLiteral("e94e77"), QStringLiteral("f19bb0"))},
                     {QStringLiteral("video"), function(QStringLiteral("Video"), QStringLiteral("video"), QStringLiteral("4e9be9"), QStringLiteral("9bc4f1"))},
                     {QStringLiteral("audio"), function(QStringLiteral("Audio"), QStringLiteral("audio"), QStringLiteral("2b2d42"), QStringLiteral("8d99ae"))},
                     {QStringLiteral("quality"), function(QStringLiteral("Quality"), QStringLiteral("quality"), QStringLiteral("2b2d42"), QStringLiteral("8d99ae"))},
                     {QStringLiteral("tavlo_mirror"), function(QStringLiteral("Mirror"), QStringLiteral("mirror"), QStringLiteral("ef233c"), QStringLiteral("d90429"))},
                     {QStringLiteral("tavlo_extension"), function(QStringLiteral("Extend"), QStringLiteral("extend"), QStringLiteral("ef233c"), QStringLiteral("d90429"))},
                     {QStringLiteral("tavlo_off"), function(QStringLiteral("Stop"), QStringLiteral("stop"), QStringLiteral("ef233c"), QStringLiteral("d90429"))},
                     {QStringLiteral("tavlo_pause"), function(QStringLiteral("Pause"), QStringLiteral("pause"), QStringLiteral("ef233c"), QStringLiteral("d90429"))},
                     {QStringLiteral("tavlo_resume"), function(QStringLiteral("Resume"), QStringLiteral("resume"), QStringLiteral("ef233c"), QStringLiteral("d90429"))}}},
        {kThemeKeyMainBackground, sizes(QStringLiteral("main"))},
        {kThemeKeyLeftBackground, sizes(QStringLiteral("left"))},
        {kThemeKeyLeftTopBackground, sizes(QStringLiteral("logo"))},
        {kThemeKeyDiscoveryIcon, QVariantMap{{kThemeKeyDiscoveryIconTavlo, tavlo},
                                             {kThemeKeyDiscoveryIconTavloSummit, summit}}},
    };
}
} // namespace

// The image paths are complete addresses, so this sample can be parsed without setting a host.
QVariantMap ThemePelmoro::sampleJson(bool randomMd5)
{
    return sampleDocument(randomMd5, sampleJsonHost().toString() + QStringLiteral("/theme/"));
}

// The image paths are relative, such as "theme/music.png", so setHost has to be called before
// parsing.
QVariantMap ThemePelmoro::sampleNeedHostJson(bool randomMd5)
{
    return sampleDocument(randomMd5, QStringLiteral("theme/"));
}

// Has the same shape and the fixed md5; only the image paths are built on a text that is no
// address.
QVariantMap ThemePelmoro::corruptSampleJson()
{
    return sampleDocument(false, QStringLiteral("ht!tp::/\\not an address/ "));
}
