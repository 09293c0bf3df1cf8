// The three built-in themes: constants, or answers derived from the same theme's answers.
#include "KwColor/KwColor.h"
#include "Palettor/Classes/ThemeTavloDefault.h"
#include "Palettor/Classes/ThemeTavloPeacefulOcean.h"
#include "Palettor/Classes/ThemeTavloSummitDefault.h"
#include "TavloBitmask/TavloBitmask.h"

#include <QHash>

// Answers colour and image-name questions for the three built-in themes, from literals, from
// KwColor or by asking another method of the same theme. No answer is kept between calls, so the
// methods can be called in any order. Palettor picks one theme object and passes its own callers'
// questions on to it. Derived answers go through virtual calls, so a changed defaultCellColor()
// also moves the colours built on it. Theme 0 borrows theme 2's list of centre keys to choose its
// hover colour.
ThemeObject::~ThemeObject() = default;
// The other functions of these interfaces are pure virtual, so on the usual ABIs the out-of-line
// destructors place the vtables here, with the type information that Palettor's dynamic_cast
// needs.
Theme::~Theme() = default;
ThemeExtension_20171108::~ThemeExtension_20171108() = default;

// An empty key gives the bare suffix "_file_path", which ThemePelmoro::checkValidityDict uses to
// recognise the entries that hold saved file names.
QString themeFWFilePathKey(const QString &key)
{
    return key + QStringLiteral("_file_path");
}

namespace {
const QString kTransparent = QStringLiteral("00000000");
// Shared by themes 0 and 2: editing it changes the default hover colour of both.
const QString kDefaultHover = QStringLiteral("7d84fc");
const QString kCentreHover = QStringLiteral("bac3e7");

QString kw(const QColor &colour)
{
    return KwColor::hexString(colour);
}
} // namespace

// MARK: - Theme 0

QString ThemeTavloDefault::name() const { return QStringLiteral("Default"); }
QString ThemeTavloDefault::defaultCellColor() const { return kw(KwColor::kwBlueColor()); }
QString ThemeTavloDefault::leftBackgroundFirstColor() const { return kw(KwColor::kwBlueColor()); }
QString ThemeTavloDefault::leftBackgroundSecondColor() const { return kw(KwColor::kwBlueColor()); }
QString ThemeTavloDefault::tavloMirrorColor() const { return defaultCellColor(); }
QString ThemeTavloDefault::tavloExtensionColor() const { return defaultCellColor(); }
QString ThemeTavloDefault::tavloMirrorOffColor() const { return defaultCellColor(); }
QString ThemeTavloDefault::tavloPauseColor() const { return defaultCellColor(); }
QString ThemeTavloDefault::audioColor() const { return defaultCellColor(); }
QString ThemeTavloDefault::qualityColor() const { return defaultCellColor(); }
QString ThemeTavloDefault::defaultCellHoverColor() const { return kDefaultHover; }

// The keys come from theme 2's list, so a change there also changes theme 0. kRemoteServiceVideo
// is in the list and gives "bac3e7"; kRemoteServiceCamera is not and gives "7d84fc".
QString ThemeTavloDefault::hoverColorFor(const QString &key) const
{
    return ThemeTavloSummitDefault::centerBitmaskArray().contains(key) ? kCentreHover
                                                                        : defaultCellHoverColor();
}

// Keys are compared exactly, case included, and the first match answers. A key without a branch,
// such as kRemoteServiceOrvex, gets the plain cell colour, so a new service is visible before it
// has a colour of its own.
QString ThemeTavloDefault::colorFor(const QString &key) const
{
    if (key == kRemoteServiceDrennel)
        return QStringLiteral("8bb8ea");
    if (key == kRemoteServiceCamera)
        return kw(KwColor::kwLiveCamColor());
    if (key == kRemoteServiceVideo)
        return kw(KwColor::kwVideoColor());
    if (key == kRemoteServiceMusic)
        return kw(KwColor::kwMusicColor());
    if (key == kRemoteServiceCloudStorage)
        return kw(KwColor::kwCloudServiceColor());
    if (key == kRemoteServiceWeb)
        return kw(KwColor::kwBrowserColor());
    if (key == kRemoteServicePhoto)
        return kw(KwColor::kwPhotoColor());
    if (key == kRemoteServiceZyChannel)
        return kw(KwColor::kwZyhannelColor());
    return defaultCellColor();
}

QString ThemeTavloDefault::leftBackgroundImage() const { return {}; }
QString ThemeTavloDefault::PortalBackgroundImage() const { return {}; }
QString ThemeTavloDefault::PortalBackgroundPortraitImage() const { return {}; }
QString ThemeTavloDefault::PortalBackgroundLandscapeImage() const { return {}; }
// A null pointer means that the theme overrides nothing for the key, so callers must test the
// result before using it.
ThemeObjectPtr ThemeTavloDefault::ThemeObjectForKey(const QString &) const { return nullptr; }
QString ThemeTavloDefault::iconForDongleType(const QString &) const { return {}; }
QString ThemeTavloDefault::LeftTopImageName() const { return QStringLiteral("tavlo_LeftTop"); }
QString ThemeTavloDefault::capturePauseImageName() const { return QStringLiteral("capture_pause"); }
QString ThemeTavloDefault::captureResumeImageName() const { return QStringLiteral("capture_resume"); }

// MARK: - Theme 1

QString ThemeTavloPeacefulOcean::name() const { return QStringLiteral("Dovuvizi Vuzir"); }
// Every other cell and button colour of this theme is derived from this one, the hover colours
// included. Giving it a visible colour would therefore cover the background image wherever these
// colours are painted.
QString ThemeTavloPeacefulOcean::defaultCellColor() const { return kTransparent; }
QString ThemeTavloPeacefulOcean::leftBackgroundFirstColor() const { return QStringLiteral("b981d1"); }
QString ThemeTavloPeacefulOcean::leftBackgroundSecondColor() const { return QStringLiteral("0082cc"); }
QString ThemeTavloPeacefulOcean::tavloMirrorColor() const { return defaultCellColor(); }
QString ThemeTavloPeacefulOcean::tavloExtensionColor() const { return defaultCellColor(); }
QString ThemeTavloPeacefulOcean::tavloMirrorOffColor() const { return defaultCellColor(); }
QString ThemeTavloPeacefulOcean::tavloPauseColor() const { return defaultCellColor(); }
QString ThemeTavloPeacefulOcean::audioColor() const { return defaultCellColor(); }
QString ThemeTavloPeacefulOcean::qualityColor() const { return defaultCellColor(); }
QString ThemeTavloPeacefulOcean::defaultCellHoverColor() const { return defaultCellColor(); }
QString ThemeTavloPeacefulOcean::hoverColorFor(const QString &) const { return defaultCellColor(); }
// Palettor asks this method only when the theme also implements ThemeExtension_20171108; otherwise
// it uses defaultCellColor(), which is the same value here.
QString ThemeTavloPeacefulOcean::colorFor(const QString &) const { return defaultCellColor(); }
QString ThemeTavloPeacefulOcean::leftBackgroundImage() const { return {}; }
QString ThemeTavloPeacefulOcean::PortalBackgroundImage() const
{
    return QStringLiteral("peaceful-ocean-background");
}
// Portrait and landscape reuse the one image name, so a renamed image needs a change in a single
// place.
QString ThemeTavloPeacefulOcean::PortalBackgroundPortraitImage() const { return PortalBackgroundImage(); }
QString ThemeTavloPeacefulOcean::PortalBackgroundLandscapeImage() const { return PortalBackgroundImage(); }
ThemeObjectPtr ThemeTavloPeacefulOcean::ThemeObjectForKey(const QString &) const { return nullptr; }
QString ThemeTavloPeacefulOcean::iconForDongleType(const QString &) const { return {}; }

// MARK: - Theme 2

QStringList ThemeTavloSummitDefault::centerBitmaskArray()
{
    // Membership alone counts, not the order. The list decides hover colours in themes 0 and 2 and
    // cell colours in theme 2, so adding a key changes all three answers.
    return {kRemoteServiceZyChannel, kRemoteServiceVideo,   kRemoteServiceWeb,
            kRemoteServiceMusic,     kRemoteServiceOrvex,   kRemoteServiceZyBoard,
            kRemoteServiceDrennel,   kRemoteServiceZyNote,  kRemoteServiceZyKeep};
}

QString ThemeTavloSummitDefault::name() const { return QStringLiteral("Default"); }
QString ThemeTavloSummitDefault::defaultCellColor() const { return QStringLiteral("1f1c51"); }
// The accent colour: the button colours and the cells outside the centre list are derived from it.
QString ThemeTavloSummitDefault::leftBackgroundFirstColor() const { return QStringLiteral("3753c7"); }
QString ThemeTavloSummitDefault::leftBackgroundSecondColor() const { return defaultCellColor(); }
QString ThemeTavloSummitDefault::tavloMirrorColor() const { return leftBackgroundFirstColor(); }
QString ThemeTavloSummitDefault::tavloExtensionColor() const { return leftBackgroundFirstColor(); }
QString ThemeTavloSummitDefault::tavloMirrorOffColor() const { return leftBackgroundFirstColor(); }
QString ThemeTavloSummitDefault::tavloPauseColor() const { return leftBackgroundFirstColor(); }
QString ThemeTavloSummitDefault::audioColor() const { return leftBackgroundFirstColor(); }
QString ThemeTavloSummitDefault::qualityColor() const { return leftBackgroundFirstColor(); }
QString ThemeTavloSummitDefault::defaultCellHoverColor() const { return kDefaultHover; }

QString ThemeTavloSummitDefault::hoverColorFor(const QString &key) const
{
    return centerBitmaskArray().contains(key) ? kCentreHover : defaultCellHoverColor();
}

// Together with hoverColorFor this splits the keys in two groups. kRemoteServiceVideo, a centre
// key, gives "1f1c51" and hovers as "bac3e7"; kRemoteServiceCamera gives "3753c7" and hovers as
// "7d84fc".
QString ThemeTavloSummitDefault::colorFor(const QString &key) const
{
    return centerBitmaskArray().contains(key) ? defaultCellColor() : leftBackgroundFirstColor();
}

QString ThemeTavloSummitDefault::leftBackgroundImage() const { return {}; }
QString ThemeTavloSummitDefault::PortalBackgroundImage() const { return {}; }
QString ThemeTavloSummitDefault::PortalBackgroundPortraitImage() const { return {}; }
QString ThemeTavloSummitDefault::PortalBackgroundLandscapeImage() const { return {}; }
ThemeObjectPtr ThemeTavloSummitDefault::ThemeObjectForKey(const QString &) const { return nullptr; }
QString ThemeTavloSummitDefault::iconForDongleType(const QString &) const { return {}; }
QString ThemeTavloSummitDefault::LeftTopImageName() const { return QStringLiteral("tavlosummit_LeftTop"); }
QString ThemeTavloSummitDefault::capturePauseImageName() const { return QStringLiteral("capture_pause"); }
QString ThemeTavloSummitDefault::captureResumeImageName() const { return QStringLiteral("capture_resume"); }
