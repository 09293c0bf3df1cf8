#pragma once
// The tester pane, in a preferences window of its own that the portal's tester chord opens:
// the maker's server stage (Production, Alpha, Dev) and the test mode; a reset to the
// production stage. Every stage change points the home site and the update feed at the new
// stage and forgets the maker's cookies and the stored sign-in token.
#include <QIcon>
#include <QWidget>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QPushButton;

class TesterPreference : public QWidget
{
    Q_OBJECT
public:
    explicit TesterPreference(QWidget *parent = nullptr);
    ~TesterPreference() override;

    QString identifier() const { return QStringLiteral("TesterPreference"); }
    QString toolbarItemLabel() const { return tr("TesterPreference"); }
    // The desktop theme's general-preferences icon (a style icon where the theme has none).
    QIcon toolbarItemImage() const;
    // The stage choices, in the order offered.
    static QStringList sites();

    bool isDebug() const { return m_isDebug; }
    QCheckBox *debugBtn() const { return m_debugBtn; }
    QComboBox *stageChoice() const { return m_stageChoice; }
    QPushButton *resetButton() const { return m_resetButton; }

    // Actions.
    void resetToDefault();
    void setDebug();
    // Deletes the maker's cookies (its web domain: the setting kCookieDomainKey) and the stored
    // sign-in token.
    static void resetCookiesAndStorages();
    static inline const QString kCookieDomainKey = QStringLiteral("TesterPreference.CookieDomain");

private:
    void stageDidChange();
    void showStage();

    bool m_isDebug = false;
    QComboBox *m_stageChoice = nullptr;
    QCheckBox *m_debugBtn = nullptr;
    QPushButton *m_resetButton = nullptr;
    quint64 m_observation = 0;
};

// The window that holds the tester pane; made once and kept by whoever opens it.
class KwTesterPreferencesWindow : public QWidget
{
    Q_OBJECT
public:
    explicit KwTesterPreferencesWindow(QWidget *parent = nullptr);
    TesterPreference *pane() const { return m_pane; }
    // Shows the window (made on first use) in front.
    static KwTesterPreferencesWindow &shared();

private:
    TesterPreference *m_pane = nullptr;
};
