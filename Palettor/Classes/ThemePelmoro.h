#pragma once
// The receiver's theme: a JSON document from the receiver's theme server naming colours,
// labels and image paths. ThemePelmoro stores the document, downloads every image it names
// into the cache folder "theme_<md5>" in the user's Documents folder, records the saved file
// names beside their source keys ("image" -> "image_file_path") and stores the processed
// theme, which theme 3 (ThemeTavloFirmware) answers from.
//
// The document comes from an unauthenticated receiver: its md5 and item keys name folders
// and files only when each is exactly one path component, images are fetched over http or
// https only (size-capped, with a time-out), and a path without host stays on the document's
// server; nothing is written or deleted outside the theme folders.
#include "Palettor/Classes/Theme.h"
#include "core/Error.h"

#include <QMap>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <functional>
#include <memory>

class ThemeTavloFirmware;

extern const QString kThemeKeyAppFunctions;             // "app_functions"
extern const QString kThemeKeyDisplayName;              // "name"
extern const QString kThemeKeyImageUrl;                 // "image"
extern const QString kThemeKeyColorHex;                 // "color"
extern const QString kThemeKeyHoverColorHex;            // "hoverColor"
extern const QString kThemeKeyMainBackground;           // "main_background"
extern const QString kThemeKeyLeftBackground;           // "left_background"
extern const QString kThemeKeyLeftTopBackground;        // "left_top_rect_image"
extern const QString kThemeKeyImageSizeDefault;         // "default"
extern const QString kThemeKeyImageSizePortrait;        // "portrait"
extern const QString kThemeKeyImageSizeLandscape;       // "landscape"
extern const QString kThemeKeyDiscoveryIcon;            // "discovery_icon"
extern const QString kThemeKeyDiscoveryIconTavlo;       // "tavlo"
extern const QString kThemeKeyDiscoveryIconTavloSummit; // "tavlosummit"
// Receiver types of the base line's icon set (besides "tavlo" itself).
extern const QString kThemeKeyDiscoveryIconTypeTavloClassic; // "tavlo_classic"
extern const QString kThemeKeyDiscoveryIconTypeTavloPlus;    // "tavlo_plus"
extern const QString kThemeKeyDiscoveryIconTypeTavloMini;    // "tavlo_mini"
extern const QString kThemeKeyDiscoveryIconTypeTavloBox;     // "tavlo_box"
extern const QString kThemeKeyDiscoveryIconTypeTavloWire;    // "tavlo_wire"
// Receiver types of the Summit line's icon set (besides "tavlosummit" itself): the kit's
// Summit receiver types as text, as the receiver list passes them to iconForDongleType.
extern const QString kThemeKeyDiscoveryIconTypeSummitOne;    // "1"
extern const QString kThemeKeyDiscoveryIconTypeSummitTwo;    // "2"
extern const QString kThemeKeyDiscoveryIconTypeSummitPro;    // "3"
extern const QString kThemeKeyDiscoveryIconTypeSummitMini;   // "4"
extern const QString kThemeKeyUserdefaultKey;            // "theme_fw_customization"
extern const QString kThemeKeyUserdefaultPreviousMd5Key; // "theme_fw_customization_prev_md5"
extern const QString kThemeKeyOriginalFWJsonKey;         // "theme_fw_customization_original"
extern const QString kThemePelmoroErrorDomain;           // "kThemePelmoroErrorDomain"
extern const qint64 kThemePelmoroErrorCodeGenreal;       // 10000

// The md5 under which a document without a usable one is cached.
extern const QString kThemePelmoroEmptyMd5; // "EMPTY_MD5_FIX_IT"

class ThemePelmoro
{
public:
    using ResultBlock =
        std::function<void(std::shared_ptr<ThemeTavloFirmware> theme, const core::OptionalError &error)>;
    using StepBlock = std::function<void(const QVariantMap &result, const core::OptionalError &error)>;

    ThemePelmoro();
    ~ThemePelmoro();

    // The address the document was fetched from; image paths resolve against it.
    QUrl host() const;
    void setHost(const QUrl &host);

    // Stores the document, downloads its images side by side and stores the processed theme,
    // then calls `result` once on the main queue with a new theme 3 and no error, or with an
    // error (kThemePelmoroErrorDomain, 10000, user info: failure key -> download error's user
    // info) when any download failed. The images are fetched into a folder of their own that
    // takes the place of the theme's cache folder only when every image the theme names is on
    // disk; otherwise the stored theme, its received document and its folder stay as they
    // were (missing images are reported under "missing_" and their source key). Returns at
    // once. Call on the main queue.
    void parseJson(const QVariantMap &json, ResultBlock result);

    // The URL of an image path: null for a null path; relative to host() when set (a leading
    // "/" is added when missing), else the path itself as a URL.
    QUrl fwThemeFilePath(const QString &path) const;
    // The cache folder's name relative to the Documents folder: "theme_" + md5.
    static QString themeDirPath(const QString &md5);

    void downloadAppFunctionImages(const QVariantMap &json, StepBlock result);
    void downloadBackgroundImages(const QVariantMap &json, StepBlock result);
    void downloadDiscoveryIcon(const QVariantMap &json, StepBlock result);

    // True when no processed theme is stored, or every file it records can be read and every
    // image it names has a recorded file.
    static bool checkValidity();
    static bool checkValidityDict(const QVariantMap &dict);
    static bool checkValidityString(const QString &fileName);
    // Full path of a file in the stored theme's cache folder; empty when no theme is stored
    // or the name is not a single file name.
    static QString themeImageFilePath(const QString &fileName);
    // The md5 of the stored processed theme; null when none.
    static QString storedMd5();
    // The md5 of the processed theme stored before the last parse; null when none.
    static QString storedPreviousMd5();
    // Creates the cache folder of that md5 (and the folders above it); failures are ignored.
    static void createThemeDir(const QString &md5);
    static core::Error errorWithURLDownloadErrors(const QMap<QString, core::Error> &errors);

    // The Documents folder that holds the cache folders.
    static QString documentsPath();
    // True for text usable as exactly one path component (not empty, ".", ".." and without
    // "/" or NUL).
    static bool isSafePathComponent(const QString &text);

    // Sample documents for trying themes out by hand; nothing in the application uses them.
    static QVariantMap sampleJson(bool randomMd5);
    static QVariantMap sampleNeedHostJson(bool randomMd5);
    static QVariantMap corruptSampleJson();
    static QUrl sampleJsonHost();
    static QString randomStringWithLength(int length);

    // Download limits for theme images.
    static constexpr qint64 kMaxImageBytes = 16 * 1024 * 1024;
    static constexpr int kImageTimeoutMs = 30000;

private:
    struct Impl;
    std::shared_ptr<Impl> d;
};
