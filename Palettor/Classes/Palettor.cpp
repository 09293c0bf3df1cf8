/*
 * Keeps the chosen theme as a number in the user defaults and turns it into a theme object at each
 * question. An answer runs from a forwarding method through theme() and currentTheme() to the
 * mapping, then to the theme found there. Because the number is read anew each time, a change by
 * setThemeID shows at the next call without any cache to clear. The mapping is the state shared
 * between calls; it is built at first use and guarded by a mutex.
 */
#include "Palettor/Classes/Palettor.h"
#include "Palettor/Classes/ThemePelmoro.h"
#include "Palettor/Classes/ThemeTavloDefault.h"
#include "Palettor/Classes/ThemeTavloFirmware.h"
#include "Palettor/Classes/ThemeTavloPeacefulOcean.h"
#include "Palettor/Classes/ThemeTavloSummitDefault.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <QRandomGenerator>

const QString kPalettorTheme = QStringLiteral("kPalettorTheme");
const QString kPalettorThemeDidChangeNotification =
    QStringLiteral("kPalettorThemeDidChangeNotification");

namespace {
// Added and subtracted by the two functions below, which must stay inverse: theme 3 has tag 1303,
// and tag 1303 gives 3 again. Neither checks the range.
constexpr int kThemeMenuTagBase = 1300;
const QString kDefaultHoverColor = QStringLiteral("d3d3d3");

// The stored identifier, when one is stored as a number.
std::optional<qint64> storedThemeID()
{
    const QVariant stored = core::UserDefaults::standard().objectForKey(kPalettorTheme);
    if (!stored.isValid())
        return std::nullopt;
    bool ok = false;
    // The conversion also accepts numeric text, so a stored "2" counts as 2; other text counts as
    // nothing stored.
    const qint64 value = stored.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}
} // namespace

int ThemeEnumToUITag(int theme)
{
    return theme + kThemeMenuTagBase;
}

int UITagToThemeEnum(int tag)
{
    return tag - kThemeMenuTagBase;
}

Palettor &Palettor::sharedPalettor()
{
    static Palettor *registry = new Palettor; // kept for the life of the process
    return *registry;
}

void Palettor::registerDefault(bool randomise, bool isSummitApp)
{
    auto &defaults = core::UserDefaults::standard();
    if (defaults.objectForKey(kPalettorTheme).isValid())
        return;
    qint64 theme = isSummitApp ? ThemeEnumTavloSummitDefault : ThemeEnumTavloDefault;
    // bounded(2) yields 0 or 1, so the receiver theme is never drawn. The Summit edition ignores
    // the wish to randomise.
    if (randomise && !isSummitApp)
        theme = QRandomGenerator::global()->bounded(2);
    defaults.setInteger(kPalettorTheme, theme);
}

void Palettor::setThemeID(int themeID)
{
    const std::optional<qint64> stored = storedThemeID();
    const bool same = stored && *stored == themeID;
    bool unchanged = true;
    // The identifier stays 3 while the theme behind it may have been replaced, so the digests
    // decide. After "a" is followed by "b" they differ and observers are told; after "b" is parsed
    // twice both are "b" and nothing is posted. A missing digest counts as a change.
    if (stored && *stored == ThemeEnumTavloFirmware && themeID == ThemeEnumTavloFirmware) {
        const QString md5 = ThemePelmoro::storedMd5();
        const QString previous = ThemePelmoro::storedPreviousMd5();
        unchanged = !md5.isNull() && !previous.isNull() && md5 == previous;
    }
    if (same && unchanged)
        return;
    auto &defaults = core::UserDefaults::standard();
    // Stored before the notification goes out, so that observers asking for colours already get
    // the new theme.
    defaults.setInteger(kPalettorTheme, themeID);
    defaults.synchronize();
    core::NotificationCenter::defaultCenter().post(kPalettorThemeDidChangeNotification);
}

int Palettor::currentThemeID()
{
    return int(core::UserDefaults::standard().integerForKey(kPalettorTheme));
}

bool Palettor::checkValidity()
{
    if (ThemePelmoro::checkValidity())
        return true;
    setThemeID(ThemeEnumTavloSummitDefault);
    return false;
}

QMap<int, ThemePtr> Palettor::themeMapping()
{
    QMutexLocker lock(&m_mutex);
    // Built once under the lock, so two first callers cannot both fill the map. The returned map
    // is a copy, and changing it leaves the registry as it was.
    if (!m_mappingBuilt) {
        m_themeMapping.insert(ThemeEnumTavloPeacefulOcean, std::make_shared<ThemeTavloPeacefulOcean>());
        m_themeMapping.insert(ThemeEnumTavloFirmware, std::make_shared<ThemeTavloFirmware>());
        m_themeMapping.insert(ThemeEnumTavloSummitDefault, std::make_shared<ThemeTavloSummitDefault>());
        m_themeMapping.insert(ThemeEnumTavloDefault, std::make_shared<ThemeTavloDefault>());
        m_mappingBuilt = true;
    }
    return m_themeMapping;
}

void Palettor::setThemeMapping(const QMap<int, ThemePtr> &mapping)
{
    QMutexLocker lock(&m_mutex);
    m_themeMapping = mapping;
    // Marks the map as built, otherwise the next themeMapping() would insert the built-in themes
    // over the given ones. An empty mapping is kept too.
    m_mappingBuilt = true;
}

ThemePtr Palettor::currentTheme()
{
    const QMap<int, ThemePtr> mapping = themeMapping();
    // An identifier without an entry, say 7, gives a null pointer here and falls through to a
    // fresh default theme, so the result is never null for a missing entry.
    const ThemePtr theme = mapping.value(currentThemeID());
    if (theme)
        return theme;
    return std::make_shared<ThemeTavloDefault>();
}

ThemePtr Palettor::theme() const
{
    // The cast is needed because currentTheme() may fill the mapping at first use.
    return const_cast<Palettor *>(this)->currentTheme();
}

const ThemeExtension_20171108 *Palettor::extension(const ThemePtr &theme) const
{
    // A cross-cast between two unrelated bases, null when the theme lacks the newer interface. The
    // pointer does not own the theme, so callers hold the ThemePtr in a local variable while they
    // use it.
    return dynamic_cast<const ThemeExtension_20171108 *>(theme.get());
}

// MARK: - Answers of the current theme

QString Palettor::name() const { return theme()->name(); }
QString Palettor::tavloMirrorColor() const { return theme()->tavloMirrorColor(); }
QString Palettor::tavloExtensionColor() const { return theme()->tavloExtensionColor(); }
QString Palettor::tavloMirrorOffColor() const { return theme()->tavloMirrorOffColor(); }
QString Palettor::tavloPauseColor() const { return theme()->tavloPauseColor(); }
QString Palettor::audioColor() const { return theme()->audioColor(); }
QString Palettor::qualityColor() const { return theme()->qualityColor(); }
QString Palettor::defaultCellColor() const { return theme()->defaultCellColor(); }
QString Palettor::leftBackgroundFirstColor() const { return theme()->leftBackgroundFirstColor(); }
QString Palettor::leftBackgroundSecondColor() const { return theme()->leftBackgroundSecondColor(); }
QString Palettor::leftBackgroundImage() const { return theme()->leftBackgroundImage(); }
QString Palettor::PortalBackgroundImage() const { return theme()->PortalBackgroundImage(); }
QString Palettor::PortalBackgroundPortraitImage() const { return theme()->PortalBackgroundPortraitImage(); }
QString Palettor::PortalBackgroundLandscapeImage() const { return theme()->PortalBackgroundLandscapeImage(); }
ThemeObjectPtr Palettor::ThemeObjectForKey(const QString &key) const { return theme()->ThemeObjectForKey(key); }
QString Palettor::iconForDongleType(const QString &type) const { return theme()->iconForDongleType(type); }

QString Palettor::colorFor(const QString &key) const
{
    const ThemePtr current = theme();
    // The extension serves as a test only: colorFor belongs to Theme, yet older themes are
    // answered with their plain cell colour.
    return extension(current) ? current->colorFor(key) : defaultCellColor();
}

QString Palettor::defaultCellHoverColor() const
{
    const ThemePtr current = theme();
    return extension(current) ? current->defaultCellHoverColor() : kDefaultHoverColor;
}

QString Palettor::hoverColorFor(const QString &key) const
{
    const ThemePtr current = theme();
    // For a theme without the newer interface this ends in defaultCellHoverColor(), which then
    // answers "d3d3d3" whatever the key.
    return extension(current) ? current->hoverColorFor(key) : defaultCellHoverColor();
}

QString Palettor::LeftTopImageName() const
{
    const ThemePtr current = theme();
    const auto *ext = extension(current);
    return ext ? ext->LeftTopImageName() : QString();
}

QString Palettor::capturePauseImageName() const
{
    const ThemePtr current = theme();
    const auto *ext = extension(current);
    return ext ? ext->capturePauseImageName() : QString();
}

QString Palettor::captureResumeImageName() const
{
    const ThemePtr current = theme();
    const auto *ext = extension(current);
    return ext ? ext->captureResumeImageName() : QString();
}
