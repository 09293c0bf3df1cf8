/*
 * Lets testers choose a server stage and switch the test mode, in a window of its own. Choosing a
 * stage only writes the kTavloSiteStage setting. An observer on that key then queues
 * stageDidChange() on the main queue, which rewrites the home site, clears cookies and token,
 * refreshes the update feed and brings the combo box into line. A change of the key from elsewhere
 * takes the same path.
 */
#include "Preferences/TesterPreference.h"
#include "Shell/AppEdition.h"
#include "Shell/AppLog.h"
#include "SolvaneUtility/SolvaneUtilityKeys.h"
#include "TavloSSOProxy/Classes/TavloHTTPCookieStorage.h"
#include "TavloSSOProxy/Classes/TavloSSOSharedData.h"
#include "TavloSitesManager/Classes/TavloSitesManager.h"
#include "core/Dispatch.h"
#include "core/UserDefaults.h"
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

TesterPreference::TesterPreference(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("TesterPreference"));
    // Once the stored stage is removed, reads fall back to this value; resetToDefault() depends on
    // it.
    core::UserDefaults::standard().registerDefaults({{kTavloSiteStage, StageProduction}});

    m_stageChoice = new QComboBox(this);
    m_stageChoice->setObjectName(QStringLiteral("sites"));
    m_stageChoice->addItems(sites());
    m_debugBtn = new QCheckBox(tr("Test mode"), this);
    m_debugBtn->setObjectName(QStringLiteral("debugBtn"));
    m_resetButton = new QPushButton(tr("Reset to Default"), this);
    m_resetButton->setObjectName(QStringLiteral("resetToDefault"));
    auto *form = new QFormLayout;
    form->addRow(tr("Server stage"), m_stageChoice);
    form->addRow(QString(), m_debugBtn);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(m_resetButton, 0, Qt::AlignRight);
    layout->addStretch();

    // viewDidLoad: the stage is watched for as long as the pane lives.
    QPointer<TesterPreference> self(this);
    // The destructor removes the observer but cannot recall a block already queued, so the block
    // checks the QPointer before it touches the pane.
    m_observation = core::UserDefaults::standard().observe(kTavloSiteStage, [self](const QVariant &, const QVariant &) {
        // Observers run on the changing thread: the pane is touched on the main queue.
        core::MainQueue::async([self] {
            if (self)
                self->stageDidChange();
        });
    });
    m_isDebug = TavloSitesManager::isTestMode();
    m_debugBtn->setChecked(m_isDebug);
    showStage();

    // activated() is sent for a choice by the user, not for setCurrentIndex(), so showStage() can
    // move the selection without writing the stage back.
    connect(m_stageChoice, &QComboBox::activated, this, [this](int index) {
        core::UserDefaults::standard().setString(kTavloSiteStage, sites().value(index));
    });
    connect(m_debugBtn, &QCheckBox::clicked, this, [this](bool on) {
        m_isDebug = on;
        setDebug();
    });
    connect(m_resetButton, &QPushButton::clicked, this, &TesterPreference::resetToDefault);
}

TesterPreference::~TesterPreference()
{
    core::UserDefaults::standard().removeObserver(m_observation);
}

QIcon TesterPreference::toolbarItemImage() const
{
    return QIcon::fromTheme(QStringLiteral("preferences-system"), style()->standardIcon(QStyle::SP_FileDialogDetailedView));
}

QStringList TesterPreference::sites()
{
    return {StageProduction, StageAlpha, StageDev};
}

// An unknown stored stage gives index -1 and is shown as the first entry, Production; the stored
// value is left alone.
void TesterPreference::showStage()
{
    const int index = sites().indexOf(core::UserDefaults::standard().stringForKey(kTavloSiteStage));
    m_stageChoice->setCurrentIndex(index < 0 ? 0 : index);
}

void TesterPreference::stageDidChange()
{
    // HomeSite() is asked after the stage has changed, so the address written belongs to the new
    // stage.
    core::UserDefaults::standard().setString(kAppHomeSite, TavloSitesManager::HomeSite());
    resetCookiesAndStorages();
    AppEdition::refreshUpdateFeedURL();
    showStage();
}

// Removing the key sets off the observer, which does the rest of the switch later. Clearing here
// as well makes the cookies and the token go at once, without waiting for the main queue.
void TesterPreference::resetToDefault()
{
    core::UserDefaults::standard().removeObject(kTavloSiteStage);
    resetCookiesAndStorages();
}

void TesterPreference::setDebug()
{
    TavloSitesManager::setTestMode(m_isDebug);
}

void TesterPreference::resetCookiesAndStorages()
{
    // Trimmed first, so that a setting made of blanks counts as unset and the built-in domain is
    // used.
    const QString domain = core::UserDefaults::standard().stringForKey(kCookieDomainKey).trimmed();
    TavloHTTPCookieStorage::deleteCookie(domain.isEmpty() ? QStringLiteral("korvane.com") : domain);
    TavloSSOSharedData(TavloSitesManager::CloudAPINode()).setUgcToken(std::nullopt);
}

KwTesterPreferencesWindow::KwTesterPreferencesWindow(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("testerPreferencesWindow"));
    m_pane = new TesterPreference(this);
    setWindowTitle(m_pane->toolbarItemLabel());
    setWindowIcon(m_pane->toolbarItemImage());
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_pane);
    resize(420, 200);
}

KwTesterPreferencesWindow &KwTesterPreferencesWindow::shared()
{
    // Held by a plain pointer, so the window is not destroyed among the statics at exit, when
    // QApplication may already be gone.
    static KwTesterPreferencesWindow *window = new KwTesterPreferencesWindow;
    return *window;
}
