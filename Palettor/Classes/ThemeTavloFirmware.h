#pragma once
// Theme 3: the receiver's own theme, answered from the stored processed theme, read anew at
// every call, so a new parse shows at the next query.
#include "Palettor/Classes/Theme.h"

#include <QMutex>
#include <QVariantMap>

class ThemeTavloFirmware : public Theme, public ThemeExtension_20171108
{
public:
    // The stored processed theme ("theme_fw_customization").
    static QVariantMap jsonDic();
    // The stored received document ("theme_fw_customization_original").
    static QVariantMap originalJsonDic();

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

    QString LeftTopImageName() const override;
    QString capturePauseImageName() const override;
    QString captureResumeImageName() const override;
};

// The overrides of one "app_functions" item: its label from the received document, its icon
// file and colours from the processed theme; each null when absent.
class ThemeFirmwareAppFucntionObject : public ThemeObject
{
public:
    explicit ThemeFirmwareAppFucntionObject(const QString &key);

    QString name() const override;
    QString iconName() const override;
    QString color() const override;
    QString hoverColor() const override;
    void setName(const QString &name);
    void setIconName(const QString &iconName);
    void setColor(const QString &color);
    void setHoverColor(const QString &hoverColor);

private:
    mutable QMutex m_mutex;
    QString m_name;
    QString m_iconName;
    QString m_color;
    QString m_hoverColor;
};
