/*
 * Answers theme queries from the two documents kept in the user defaults: the processed theme and
 * the one received from the receiver. Methods that depend on the document build a key path and
 * pass it to textAt, which yields null when a step is missing or has the wrong type. Nothing is
 * cached in the theme, so a newly stored document shows up at the next call. Theme objects, in
 * contrast, copy their texts once when they are built.
 */
#include "Palettor/Classes/ThemeTavloFirmware.h"
#include "Palettor/Classes/ThemePelmoro.h"
#include "core/UserDefaults.h"

namespace {

// The value at a key path when every step is a dictionary and the end is text; else null.
QString textAt(const QVariantMap &root, const QStringList &path)
{
    // Starting with the root as a variant lets each level pass the same check. For app_functions,
    // audio, color the loop steps down three times; if "audio" is missing, the value becomes
    // invalid and the next check returns null.
    QVariant value = root;
    for (const QString &key : path) {
        if (value.typeId() != QMetaType::QVariantMap)
            return {};
        value = value.toMap().value(key);
    }
    // The type is tested before converting because toString would also turn a number into text; a
    // colour given as the number 123456 therefore counts as absent.
    if (value.typeId() != QMetaType::QString)
        return {};
    return value.toString();
}

QString appFunctionText(const QVariantMap &root, const QString &item, const QString &key)
{
    return textAt(root, {kThemeKeyAppFunctions, item, key});
}

QString imageFile(const QString &section, const QString &size)
{
    // Background images have a size level below "image". The text found is the recorded file name,
    // not a full path; ThemePelmoro::themeImageFilePath turns such a name into one.
    return textAt(ThemeTavloFirmware::jsonDic(),
                  {section, kThemeKeyImageUrl, themeFWFilePathKey(size)});
}

const QString kTransparent = QStringLiteral("00000000");

} // namespace

QVariantMap ThemeTavloFirmware::jsonDic()
{
    // Each call reads the defaults again, so two calls can see different themes if one is stored
    // in between.
    return core::UserDefaults::standard().dictionaryForKey(kThemeKeyUserdefaultKey);
}

QVariantMap ThemeTavloFirmware::originalJsonDic()
{
    return core::UserDefaults::standard().dictionaryForKey(kThemeKeyOriginalFWJsonKey);
}

QString ThemeTavloFirmware::name() const { return QStringLiteral("Firmware"); }
QString ThemeTavloFirmware::defaultCellColor() const { return kTransparent; }
QString ThemeTavloFirmware::leftBackgroundFirstColor() const { return kTransparent; }
QString ThemeTavloFirmware::leftBackgroundSecondColor() const { return kTransparent; }
QString ThemeTavloFirmware::defaultCellHoverColor() const { return QStringLiteral("d3d3d3"); }

QString ThemeTavloFirmware::colorFor(const QString &key) const
{
    const QString colour = appFunctionText(jsonDic(), key, kThemeKeyColorHex);
    // Only null selects the default; text that is empty but not null is returned unchanged.
    return colour.isNull() ? defaultCellColor() : colour;
}

QString ThemeTavloFirmware::hoverColorFor(const QString &key) const
{
    const QString colour = appFunctionText(jsonDic(), key, kThemeKeyHoverColorHex);
    return colour.isNull() ? defaultCellHoverColor() : colour;
}

QString ThemeTavloFirmware::audioColor() const
{
    // This colour and the ones below have no default, so callers get null when the theme leaves
    // them out.
    return appFunctionText(jsonDic(), QStringLiteral("audio"), kThemeKeyColorHex);
}

QString ThemeTavloFirmware::qualityColor() const
{
    return appFunctionText(jsonDic(), QStringLiteral("quality"), kThemeKeyColorHex);
}

QString ThemeTavloFirmware::tavloMirrorColor() const
{
    return appFunctionText(jsonDic(), QStringLiteral("tavlo_mirror"), kThemeKeyColorHex);
}

QString ThemeTavloFirmware::tavloExtensionColor() const
{
    return appFunctionText(jsonDic(), QStringLiteral("tavlo_extension"), kThemeKeyColorHex);
}

QString ThemeTavloFirmware::tavloMirrorOffColor() const
{
    return appFunctionText(jsonDic(), QStringLiteral("tavlo_off"), kThemeKeyColorHex);
}

QString ThemeTavloFirmware::tavloPauseColor() const
{
    return appFunctionText(jsonDic(), QStringLiteral("tavlo_pause"), kThemeKeyColorHex);
}

QString ThemeTavloFirmware::PortalBackgroundImage() const
{
    return imageFile(kThemeKeyMainBackground, kThemeKeyImageSizeDefault);
}

QString ThemeTavloFirmware::PortalBackgroundPortraitImage() const
{
    return imageFile(kThemeKeyMainBackground, kThemeKeyImageSizePortrait);
}

QString ThemeTavloFirmware::PortalBackgroundLandscapeImage() const
{
    return imageFile(kThemeKeyMainBackground, kThemeKeyImageSizeLandscape);
}

QString ThemeTavloFirmware::leftBackgroundImage() const
{
    return imageFile(kThemeKeyLeftBackground, kThemeKeyImageSizeDefault);
}

QString ThemeTavloFirmware::LeftTopImageName() const
{
    return imageFile(kThemeKeyLeftTopBackground, kThemeKeyImageSizeDefault);
}

QString ThemeTavloFirmware::capturePauseImageName() const
{
    // App function images have no size level: the file name sits directly beside "image" in the
    // item, as "image_file_path".
    return appFunctionText(jsonDic(), QStringLiteral("tavlo_pause"), themeFWFilePathKey(kThemeKeyImageUrl));
}

QString ThemeTavloFirmware::captureResumeImageName() const
{
    return appFunctionText(jsonDic(), QStringLiteral("tavlo_resume"), themeFWFilePathKey(kThemeKeyImageUrl));
}

ThemeObjectPtr ThemeTavloFirmware::ThemeObjectForKey(const QString &key) const
{
    // An object is returned even for an unknown key, with null texts. Each call makes a new one,
    // so its setters never alter the stored theme.
    return std::make_shared<ThemeFirmwareAppFucntionObject>(key);
}

QString ThemeTavloFirmware::iconForDongleType(const QString &type) const
{
    return textAt(jsonDic(), {kThemeKeyDiscoveryIcon, kThemeKeyDiscoveryIconTavloSummit,
                              themeFWFilePathKey(type)});
}

// MARK: - ThemeFirmwareAppFucntionObject

ThemeFirmwareAppFucntionObject::ThemeFirmwareAppFucntionObject(const QString &key)
{
    // One copy of the processed theme serves three fields, so they come from the same document.
    const QVariantMap processed = ThemeTavloFirmware::jsonDic();
    // The label is taken from the received document, not the processed one.
    m_name = appFunctionText(ThemeTavloFirmware::originalJsonDic(), key, kThemeKeyDisplayName);
    m_color = appFunctionText(processed, key, kThemeKeyColorHex);
    m_hoverColor = appFunctionText(processed, key, kThemeKeyHoverColorHex);
    m_iconName = appFunctionText(processed, key, themeFWFilePathKey(kThemeKeyImageUrl));
}

// The lock is held until the returned copy is made, so a setter on another thread cannot change
// the text midway.
QString ThemeFirmwareAppFucntionObject::name() const { QMutexLocker l(&m_mutex); return m_name; }
QString ThemeFirmwareAppFucntionObject::iconName() const { QMutexLocker l(&m_mutex); return m_iconName; }
QString ThemeFirmwareAppFucntionObject::color() const { QMutexLocker l(&m_mutex); return m_color; }
QString ThemeFirmwareAppFucntionObject::hoverColor() const { QMutexLocker l(&m_mutex); return m_hoverColor; }
void ThemeFirmwareAppFucntionObject::setName(const QString &v) { QMutexLocker l(&m_mutex); m_name = v; }
void ThemeFirmwareAppFucntionObject::setIconName(const QString &v) { QMutexLocker l(&m_mutex); m_iconName = v; }
void ThemeFirmwareAppFucntionObject::setColor(const QString &v) { QMutexLocker l(&m_mutex); m_color = v; }
void ThemeFirmwareAppFucntionObject::setHoverColor(const QString &v) { QMutexLocker l(&m_mutex); m_hoverColor = v; }
