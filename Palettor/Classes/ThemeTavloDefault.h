/*
 * Declares a stateless theme: the class adds no data members, and its answers come from const
 * overrides that hand out colours and image names as text, or a theme object for a key.
 */
#pragma once
// Theme 0: the original look, blue tiles with a colour per service.
#include "Palettor/Classes/Theme.h"

// Both bases are public, so one object can be passed as either interface, and `override` stops the
// build if a signature drifts from its base.
class ThemeTavloDefault : public Theme, public ThemeExtension_20171108
{
public:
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
    // The result is a shared pointer, so the object stays alive while a caller holds it.
    ThemeObjectPtr ThemeObjectForKey(const QString &key) const override;
    QString iconForDongleType(const QString &type) const override;

    QString LeftTopImageName() const override;
    QString capturePauseImageName() const override;
    QString captureResumeImageName() const override;
};
