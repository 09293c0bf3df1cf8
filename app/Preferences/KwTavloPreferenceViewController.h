#pragma once
// The preference sub-view: the connected receiver as the preferred receiver for automatic
// connection, do-not-disturb and allow-request for meeting host control, the host name that
// receivers show for this computer, the two analytics opt-ins, and the maker's privacy page.
// Every change is written at once; the host name when leaving.
#include "Beamwright/KwDevice.h"
#include "Shell/KwTavloWindowedSubViewController.h"
#include <QUrl>
#include <functional>

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

class KwTavloPreferenceViewController : public KwTavloWindowedSubViewController
{
    Q_OBJECT
public:
    KwTavloPreferenceViewController(QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate);

    void viewWillAppear() override;

    // Actions.
    void enablePreferedDevice(bool on);
    void doNoDisturbToggled(bool on);
    void allowRequestToggled(bool on);
    void GAAppToggled(bool on);
    void GADongleToggled(bool on);
    void backButtonClicked();
    void privacyButtonClicked();

    static void storePreferredDevice(const KwDevicePtr &device);
    static void clearPreferredDevice();
    // The stored host name, else this computer's own name.
    static QString deviceNameString();
    // The privacy page: "/gdpr" on the maker's production web host over https.
    static QUrl privacyURL();

    // How the privacy page opens: a web window for the address with its address field hidden,
    // whose dismissal calls the block; the window is returned for the flip. Until web windows
    // are given to the preferences nothing opens.
    using WebWindowFactory = std::function<QWidget *(const QUrl &url, std::function<void()> dismiss)>;
    static void setWebWindowFactory(WebWindowFactory factory);

    QCheckBox *enablePreferedButton() const { return m_enablePreferedButton; }
    QLabel *deviceNameTextField() const { return m_deviceNameTextField; }
    QCheckBox *doNoDisturbToggle() const { return m_doNoDisturbToggle; }
    QCheckBox *allowRequestToggle() const { return m_allowRequestToggle; }
    QLineEdit *hostNameTextField() const { return m_hostNameTextField; }
    QCheckBox *GAAppToggle() const { return m_GAAppToggle; }
    QCheckBox *GADongleToggle() const { return m_GADongleToggle; }
    QPushButton *privacyLinkButtn() const { return m_privacyLinkButtn; }
    QPushButton *backButton() const { return m_backButton; }

private:
    void applyHostName(const QString &name);

    QFrame *m_preferenceView = nullptr;
    QLabel *m_preferenceTextField = nullptr;
    QCheckBox *m_enablePreferedButton = nullptr;
    QLabel *m_deviceNameTextField = nullptr;
    QCheckBox *m_doNoDisturbToggle = nullptr;
    QCheckBox *m_allowRequestToggle = nullptr;
    QLineEdit *m_hostNameTextField = nullptr;
    QFrame *m_analView = nullptr;
    QLabel *m_AnalTextField = nullptr;
    QCheckBox *m_GAAppToggle = nullptr;
    QCheckBox *m_GADongleToggle = nullptr;
    QPushButton *m_privacyLinkButtn = nullptr;
    QPushButton *m_backButton = nullptr;
};
