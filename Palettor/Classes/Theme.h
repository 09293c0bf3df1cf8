#pragma once
// The theme interfaces: colours are hex strings without "#" (six or eight digits, "00000000"
// is transparent) for KwColor::colorWithCSS; images are names resolved by
// Palettor::imageWithSouce. A null QString stands for "no colour" or "no image".
#include <QString>
#include <memory>

// Theme identifiers as stored under kPalettorTheme.
enum ThemeEnum : int {
    ThemeEnumTavloDefault = 0,
    ThemeEnumTavloPeacefulOcean = 1,
    ThemeEnumTavloSummitDefault = 2,
    ThemeEnumTavloFirmware = 3,
};

// Overrides of the label, icon and colours of one portal item or button.
class ThemeObject
{
public:
    virtual ~ThemeObject();
    virtual QString iconName() const = 0;
    virtual QString name() const = 0;
    virtual QString color() const = 0;
    virtual QString hoverColor() const = 0;
};
using ThemeObjectPtr = std::shared_ptr<ThemeObject>;

class Theme
{
public:
    virtual ~Theme();
    virtual QString name() const = 0;
    virtual QString tavloMirrorColor() const = 0;
    virtual QString tavloExtensionColor() const = 0;
    virtual QString tavloMirrorOffColor() const = 0;
    virtual QString tavloPauseColor() const = 0;
    virtual QString audioColor() const = 0;
    virtual QString qualityColor() const = 0;
    virtual QString defaultCellHoverColor() const = 0;
    virtual QString hoverColorFor(const QString &key) const = 0;
    virtual QString colorFor(const QString &key) const = 0;
    virtual QString defaultCellColor() const = 0;
    virtual QString leftBackgroundFirstColor() const = 0;
    virtual QString leftBackgroundSecondColor() const = 0;
    virtual QString leftBackgroundImage() const = 0;
    virtual QString PortalBackgroundImage() const = 0;
    virtual QString PortalBackgroundPortraitImage() const = 0;
    virtual QString PortalBackgroundLandscapeImage() const = 0;
    virtual ThemeObjectPtr ThemeObjectForKey(const QString &key) const = 0;
    virtual QString iconForDongleType(const QString &type) const = 0;
};
using ThemePtr = std::shared_ptr<Theme>;

// The newer interface: logo and pause/resume button images.
class ThemeExtension_20171108
{
public:
    virtual ~ThemeExtension_20171108();
    virtual QString LeftTopImageName() const = 0;
    virtual QString capturePauseImageName() const = 0;
    virtual QString captureResumeImageName() const = 0;
};

// The key under which a downloaded file's name is recorded beside its source key:
// "image" -> "image_file_path".
QString themeFWFilePathKey(const QString &key);
