/*
 * Builds the preference panel and keeps its controls in step with the stored user defaults. The
 * constructor registers defaults and wires the clicks but reads nothing, so viewWillAppear() has
 * to fill the controls before the panel is used. The checkboxes write to the store as soon as they
 * are clicked. The host name waits for the back button, which asks through a sheet if the text
 * differs from the current name, then hands it to the receiver and returns to the portal grid. The
 * privacy link opens a window through a factory set from outside and shared by all instances.
 */
#include "Preferences/KwTavloPreferenceViewController.h"
#include "Analytics/KwTrackerFilter.h"
#include "Beamwright/KwConstants.h"
#include "Beamwright/KwDeviceController.h"
#include "Shell/AppLog.h"
#include "TavloSSOProxy/Classes/TavloHomeAPINode.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "core/Guarded.h"
#include "core/UserDefaults.h"
#include "ui/Alert.h"
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPointer>
#include <QPushButton>
#include <QSysInfo>
#include <QVBoxLayout>
#include <memory>

namespace {
// Empty until setWebWindowFactory() has run. privacyButtonClicked() takes a local copy and calls
// that, so the factory can be replaced while a call is under way.
core::Guarded<KwTavloPreferenceViewController::WebWindowFactory> g_factory;

// A demo device counts as no device here, so enablePreferedDevice() needs just a null check and
// does not keep a demo device as the preferred receiver.
KwDevicePtr connectedReceiver()
{
    const KwDevicePtr device = KwDeviceController::sharedDeviceController().connectedDevice();
    return device && !device->isDemoDevice() ? device : nullptr;
}

// The parent owns the box and deletes it; the caller only keeps the pointer.
QCheckBox *toggle(const QString &name, const QString &title, QWidget *parent)
{
    auto *box = new QCheckBox(title, parent);
    box->setObjectName(name);
    // The panels' style sheet gives them the application's dark text, which the boxes would
    // inherit; the title is white on the dark panel, while the tick keeps the dark text colour
    // on its light box (a style sheet colour would whiten both).
    QPalette pal = box->palette();
    // A palette holds each colour group apart, so all three are set. With Active alone, the title
    // would fall back to the inherited dark text as soon as the window lost the focus.
    pal.setColor(QPalette::Active, QPalette::WindowText, Qt::white);
    pal.setColor(QPalette::Inactive, QPalette::WindowText, Qt::white);
    pal.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0xaa, 0xb4, 0xc8));
    box->setPalette(pal);
    return box;
}
} // namespace

KwTavloPreferenceViewController::KwTavloPreferenceViewController(QObject *delegateObject,
                                                                 KwTavloWindowedCustomViewControllerDelegate *delegate)
    : KwTavloWindowedSubViewController(QStringLiteral("KwTavloPreferenceViewController"), delegateObject, delegate)
{
    // A registered value answers only while nothing is stored: both analytics boxes start ticked
    // for a new user, and a stored false still wins. This has to come before viewWillAppear()
    // reads the keys.
    core::UserDefaults::standard().registerDefaults({{kTavloPreferenceAnalGAApp, true}, {kTavloPreferenceAnalGADongle, true}});

    // A child widget does not paint its own background by default. Without this the dark Window
    // colour set below would not show, and the white text would stand on whatever lies behind the
    // view.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x22, 0x28, 0x36));
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);
    // The selectors go by object name, so they must match the setObjectName() calls below letter
    // by letter, odd spellings included, or the styling is lost without a message. A rule with a
    // name beats the plain QLabel rule, which is how the device name gets grey text instead of
    // white. The frames lay 6% white over the background: #222836 becomes about #2f3542.
    setStyleSheet(QStringLiteral(
        "QLabel { color: white; }"
        "QLabel#preferenceTextField, QLabel#AnalTextField { font-size: 15px; font-weight: 600; }"
        "QLabel#deviceNameTextField { color: #aab4c8; }"
        "QPushButton#privacyLinkButtn { color: #6cb4ff; border: none; padding: 2px 0px; }"
        "QFrame#preferenceView, QFrame#analView { background: rgba(255,255,255,0.06); border-radius: 8px; }"));

    m_backButton = new QPushButton(tr("Back"), this);
    m_backButton->setObjectName(QStringLiteral("backButton"));

    m_preferenceView = new QFrame(this);
    m_preferenceView->setObjectName(QStringLiteral("preferenceView"));
    m_preferenceTextField = new QLabel(tr("Preferences"), m_preferenceView);
    m_preferenceTextField->setObjectName(QStringLiteral("preferenceTextField"));
    m_enablePreferedButton = toggle(QStringLiteral("enablePreferedButton"),
                                    tr("Connect to this receiver automatically"), m_preferenceView);
    // The stored name came from a receiver's announcement: text, never markup.
    m_deviceNameTextField = new QLabel(m_preferenceView);
    m_deviceNameTextField->setObjectName(QStringLiteral("deviceNameTextField"));
    m_deviceNameTextField->setTextFormat(Qt::PlainText);
    m_doNoDisturbToggle = toggle(QStringLiteral("doNoDisturbToggle"), tr("Do not disturb"), m_preferenceView);
    m_allowRequestToggle = toggle(QStringLiteral("allowRequestToggle"), tr("Allow requests"), m_preferenceView);
    auto *hostCaption = new QLabel(tr("Host name"), m_preferenceView);
    m_hostNameTextField = new QLineEdit(m_preferenceView);
    m_hostNameTextField->setObjectName(QStringLiteral("hostNameTextField"));
    // QLineEdit applies this limit to setText() as well as to typing.
    m_hostNameTextField->setMaxLength(64);

    auto *prefs = new QVBoxLayout(m_preferenceView);
    prefs->setContentsMargins(18, 14, 18, 14);
    prefs->addWidget(m_preferenceTextField);
    auto *preferred = new QHBoxLayout;
    preferred->addWidget(m_enablePreferedButton);
    preferred->addWidget(m_deviceNameTextField, 1);
    prefs->addLayout(preferred);
    prefs->addWidget(m_doNoDisturbToggle);
    prefs->addWidget(m_allowRequestToggle);
    auto *host = new QHBoxLayout;
    host->addWidget(hostCaption);
    host->addWidget(m_hostNameTextField, 1);
    prefs->addLayout(host);

    m_analView = new QFrame(this);
    m_analView->setObjectName(QStringLiteral("analView"));
    m_AnalTextField = new QLabel(tr("Analytics"), m_analView);
    m_AnalTextField->setObjectName(QStringLiteral("AnalTextField"));
    m_GAAppToggle = toggle(QStringLiteral("GAAppToggle"), tr("Send usage of this application"), m_analView);
    m_GADongleToggle = toggle(QStringLiteral("GADongleToggle"), tr("Send facts of connected receivers"), m_analView);
    m_privacyLinkButtn = new QPushButton(tr("Privacy"), m_analView);
    m_privacyLinkButtn->setObjectName(QStringLiteral("privacyLinkButtn"));
    m_privacyLinkButtn->setFlat(true);
    m_privacyLinkButtn->setCursor(Qt::PointingHandCursor);
    QFont link = m_privacyLinkButtn->font();
    link.setUnderline(true);
    m_privacyLinkButtn->setFont(link);
    auto *anal = new QVBoxLayout(m_analView);
    anal->setContentsMargins(18, 14, 18, 14);
    anal->addWidget(m_AnalTextField);
    anal->addWidget(m_GAAppToggle);
    anal->addWidget(m_GADongleToggle);
    anal->addWidget(m_privacyLinkButtn, 0, Qt::AlignLeft);

    auto *top = new QHBoxLayout;
    top->addWidget(m_backButton);
    top->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 24);
    layout->setSpacing(16);
    layout->addLayout(top);
    layout->addWidget(m_preferenceView);
    layout->addWidget(m_analView);
    // Takes up the spare height, so that the two panels stay together at the top when the view
    // grows.
    layout->addStretch();

    // clicked() is sent for a click but not for setChecked(), so viewWillAppear() can fill the
    // boxes without writing back. With toggled() instead, merely showing the view could run
    // enablePreferedDevice() and replace or clear the kept receiver.
    connect(m_enablePreferedButton, &QCheckBox::clicked, this, &KwTavloPreferenceViewController::enablePreferedDevice);
    connect(m_doNoDisturbToggle, &QCheckBox::clicked, this, &KwTavloPreferenceViewController::doNoDisturbToggled);
    connect(m_allowRequestToggle, &QCheckBox::clicked, this, &KwTavloPreferenceViewController::allowRequestToggled);
    connect(m_GAAppToggle, &QCheckBox::clicked, this, &KwTavloPreferenceViewController::GAAppToggled);
    connect(m_GADongleToggle, &QCheckBox::clicked, this, &KwTavloPreferenceViewController::GADongleToggled);
    connect(m_backButton, &QPushButton::clicked, this, &KwTavloPreferenceViewController::backButtonClicked);
    connect(m_privacyLinkButtn, &QPushButton::clicked, this, &KwTavloPreferenceViewController::privacyButtonClicked);
}

// Reloads every control from the store, so a typed host name that was not stored gives way to the
// current one the next time the view appears.
void KwTavloPreferenceViewController::viewWillAppear()
{
    core::UserDefaults &defaults = core::UserDefaults::standard();
    m_enablePreferedButton->setChecked(defaults.boolForKey(kTavloPreferencePreferredDevice));
    m_doNoDisturbToggle->setChecked(defaults.boolForKey(kTavloPreferenceDoNotDisturb));
    m_allowRequestToggle->setChecked(defaults.boolForKey(kTavloPreferenceAllowRequest));
    const QString name = defaults.stringForKey(kTavloPreferencePreferredDeviceName);
    // contains() tells a missing name from a stored empty one: a receiver kept with an empty name
    // gives an empty label, not "No device".
    m_deviceNameTextField->setText(defaults.contains(kTavloPreferencePreferredDeviceName) ? name : tr("No device"));
    m_hostNameTextField->setText(deviceNameString());
    m_GAAppToggle->setChecked(defaults.boolForKey(kTavloPreferenceAnalGAApp));
    m_GADongleToggle->setChecked(defaults.boolForKey(kTavloPreferenceAnalGADongle));
}

// The flag and the kept receiver are separate settings. The flag is written first in every case,
// so the box can be ticked with no receiver kept; the next viewWillAppear() then shows a ticked
// box beside "No device".
void KwTavloPreferenceViewController::enablePreferedDevice(bool on)
{
    core::UserDefaults::standard().setBool(kTavloPreferencePreferredDevice, on);
    if (!on) {
        // Forgotten whether or not a receiver is connected now: start-up connects to any
        // receiver still stored.
        m_deviceNameTextField->setText(tr("No device"));
        clearPreferredDevice();
        return;
    }
    const KwDevicePtr device = connectedReceiver();
    if (!device) {
        // Nothing to keep: no receiver is connected.
        m_deviceNameTextField->clear();
        return;
    }
    m_deviceNameTextField->setText(device->displayName());
    storePreferredDevice(device);
}

void KwTavloPreferenceViewController::doNoDisturbToggled(bool on)
{
    core::UserDefaults::standard().setBool(kTavloPreferenceDoNotDisturb, on);
}

void KwTavloPreferenceViewController::allowRequestToggled(bool on)
{
    core::UserDefaults::standard().setBool(kTavloPreferenceAllowRequest, on);
}

// Writes the flag and synchronizes within the click, as GADongleToggled() does for its own key.
// KwTrackerFilter::allow() has to answer by the new value right afterwards, which the
// analyticsOptIns() test checks.
void KwTavloPreferenceViewController::GAAppToggled(bool on)
{
    core::UserDefaults::standard().setBool(kTavloPreferenceAnalGAApp, on);
    core::UserDefaults::standard().synchronize();
}

void KwTavloPreferenceViewController::GADongleToggled(bool on)
{
    core::UserDefaults::standard().setBool(kTavloPreferenceAnalGADongle, on);
    core::UserDefaults::standard().synchronize();
}

// Writes the archive and the name together, as clearPreferredDevice() removes them together, so
// that the name shown belongs to the receiver kept. A null device leaves the stored pair as it
// was.
void KwTavloPreferenceViewController::storePreferredDevice(const KwDevicePtr &device)
{
    if (!device)
        return;
    core::UserDefaults &defaults = core::UserDefaults::standard();
    defaults.setData(kTavloPreferencePreferredDeviceSerialzationData, device->archivedData());
    // Kept beside the archive so that viewWillAppear() can show the name without unarchiving the
    // receiver.
    defaults.setString(kTavloPreferencePreferredDeviceName, device->displayName());
}

// Leaves the on/off flag alone, since enablePreferedDevice() writes it itself. The keys are
// removed rather than emptied because viewWillAppear() goes by contains() to show "No device".
void KwTavloPreferenceViewController::clearPreferredDevice()
{
    core::UserDefaults &defaults = core::UserDefaults::standard();
    defaults.removeObject(kTavloPreferencePreferredDeviceSerialzationData);
    defaults.removeObject(kTavloPreferencePreferredDeviceName);
}

// contains() decides here, not the text, so a stored empty name is returned as it is. The result
// both fills the field and serves as the comparison in backButtonClicked(), so the two uses must
// keep the same rule.
QString KwTavloPreferenceViewController::deviceNameString()
{
    const QString stored = core::UserDefaults::standard().stringForKey(kTavloPreferenceHostName);
    return core::UserDefaults::standard().contains(kTavloPreferenceHostName) ? stored : QSysInfo::machineHostName();
}

// Both branches of backButtonClicked() end here. The transmitter and its conference controller may
// each be null and are then skipped; the portal grid is shown regardless, so the user can leave
// without a receiver.
void KwTavloPreferenceViewController::applyHostName(const QString &name)
{
    if (const KwDataTransmitterPtr transmitter = KwDeviceController::sharedDeviceController().transmitter())
        if (KwConferenceController *conference = transmitter->conferenceController())
            conference->setHostName(name);
    if (KwTavloWindowedCustomViewControllerDelegate *d = delegate())
        d->showViewController(kWindowedSubViewPortalGrid, this);
}

// Compares the field with the current name to decide whether to ask. If nothing is stored and the
// computer is called "desk", an untouched field equals "desk": the name is sent and nothing is
// stored. Typing "Board" opens the sheet first.
void KwTavloPreferenceViewController::backButtonClicked()
{
    const QString name = m_hostNameTextField->text();
    if (name == deviceNameString()) {
        applyHostName(name);
        return;
    }
    ui::Alert alert;
    alert.style = ui::AlertStyle::Informational;
    alert.messageText = tr("Would you like to change host name?");
    // The order gives the answers their meaning: "OK" is second, so the handler below tests for
    // the second button. Swapping the texts would make "Cancel" store the name.
    alert.buttons = {tr("Cancel"), tr("OK")};
    QWidget *window = delegate() ? delegate()->currentWindow() : this->window();
    // The answer may come after the view is gone. The pointer is then null and applyHostName() is
    // skipped, but the name was copied into the block, so an "OK" is still stored.
    QPointer<KwTavloPreferenceViewController> self(this);
    ui::beginSheet(alert, window, [self, name](const ui::AlertResult &result) {
        if (result.response == ui::AlertSecondButtonReturn) {
            core::UserDefaults::standard().setString(kTavloPreferenceHostName, name);
            core::UserDefaults::standard().synchronize();
        }
        // The typed name goes to the receiver for this connection either way.
        if (self)
            self->applyHostName(name);
    });
}

// Keeps the host and port of the production site and replaces the scheme, path and query. A
// production host given with "http" and port 8080 yields "https" on the same host, still on port
// 8080, with the path "/gdpr".
QUrl KwTavloPreferenceViewController::privacyURL()
{
    // Always the production site, whatever stage a tester chose.
    QUrl url(TavloHomeAPINode::productionHost());
    url.setScheme(QStringLiteral("https"));
    url.setPath(QStringLiteral("/gdpr"));
    // A null QString removes the query altogether; an empty but non-null one would leave a bare
    // "?" at the end.
    url.setQuery(QString());
    return url;
}

// Applies to every instance of the view. Passing {} takes the factory away again, after which the
// privacy link only writes a log line.
void KwTavloPreferenceViewController::setWebWindowFactory(WebWindowFactory factory)
{
    g_factory.set(std::move(factory));
}

void KwTavloPreferenceViewController::privacyButtonClicked()
{
    const WebWindowFactory factory = g_factory.get();
    if (!factory) {
        qCInfo(lcApp) << "privacy page: no web windows";
        return;
    }
    QPointer<KwTavloPreferenceViewController> self(this);
    // The dismiss block must be handed over before the factory has returned the window. Both sides
    // therefore share this holder, which is filled in just below. A dismissal that arrives during
    // the factory call, or after the window was deleted, finds a null pointer and does nothing.
    auto made = std::make_shared<QPointer<QWidget>>();
    QWidget *web = factory(privacyURL(), [self, made] {
        if (self && *made)
            self->flipBack(*made);
    });
    *made = web;
    QWidget *from = delegate() ? delegate()->currentWindow() : window();
    // A factory may return null; the view then stays as it is.
    if (web && from)
        flipFromWindow(from, web);
}
