#pragma once
// The theme registry: the current theme identifier (user default kPalettorTheme), the theme
// object of each identifier, the current theme's answers with fallbacks for themes without
// the newer interface, the change notification and the lookup of theme images.
#include "Palettor/Classes/Theme.h"

#include <QImage>
#include <QMap>
#include <QMutex>
#include <QString>

// User-default key of the current theme identifier (an integer; absent reads as 0).
extern const QString kPalettorTheme;
// Posted without object or user info, on the caller's thread, when the theme identifier or
// the stored receiver theme changes.
extern const QString kPalettorThemeDidChangeNotification;

// Menu-item tags of the themes.
int ThemeEnumToUITag(int theme);
int UITagToThemeEnum(int tag);

class Palettor : public Theme, public ThemeExtension_20171108
{
public:
    static Palettor &sharedPalettor();

    // Stores the first theme identifier when none is stored: 2 for the Summit edition, else
    // 0, or a random 0 or 1 when asked to randomise. Posts nothing.
    static void registerDefault(bool randomise, bool isSummitApp);
    // Stores the identifier and posts kPalettorThemeDidChangeNotification when it differs from
    // the stored one, or when the receiver theme (3) is set again and its digest changed.
    static void setThemeID(int themeID);
    static int currentThemeID();
    // True when the stored receiver theme's files can all be read (or none is stored);
    // otherwise falls back to theme 2 and answers false.
    static bool checkValidity();
    // The image of that name: the file in the stored receiver theme's folder first, else the
    // application's image resource of that name; a null image when neither exists.
    static QImage imageWithSouce(const QString &name);

    // Folders (Qt resource prefixes) searched for application images by imageWithSouce, in
    // order; each name is tried as it stands and with ".png", ".jpg" and ".jpeg".
    // Default: ":/images/" (the application's own) then ":/Palettor/images/".
    static QStringList imageResourcePrefixes();
    static void setImageResourcePrefixes(const QStringList &prefixes);

    ThemePtr currentTheme();
    QMap<int, ThemePtr> themeMapping();
    void setThemeMapping(const QMap<int, ThemePtr> &mapping);

    // Theme: each answer comes from currentTheme(), asked anew at each call.
    QString name() const override;
    QString tavloMirrorColor() const override;
    QString tavloExtensionColor() const override;
    QString tavloMirrorOffColor() const override;
    QString tavloPauseColor() const override;
    QString audioColor() const override;
    QString qualityColor() const override;
    QString defaultCellHoverColor() const override;
    QString hoverColorFor(const QString &key) const override;
    QString colorFor(const QString &key) const override;
    QString defaultCellColor() const override;
    QString leftBackgroundFirstColor() const override;
    QString leftBackgroundSecondColor() const override;
    QString leftBackgroundImage() const override;
    QString PortalBackgroundImage() const override;
    QString PortalBackgroundPortraitImage() const override;
    QString PortalBackgroundLandscapeImage() const override;
    ThemeObjectPtr ThemeObjectForKey(const QString &key) const override;
    QString iconForDongleType(const QString &type) const override;

    // ThemeExtension_20171108: nil for a current theme without the newer interface.
    QString LeftTopImageName() const override;
    QString capturePauseImageName() const override;
    QString captureResumeImageName() const override;

private:
    Palettor() = default;
    ThemePtr theme() const;
    const ThemeExtension_20171108 *extension(const ThemePtr &theme) const;

    mutable QMutex m_mutex;
    QMap<int, ThemePtr> m_themeMapping;
    bool m_mappingBuilt = false;
};
