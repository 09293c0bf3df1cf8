#pragma once
// The main window: its sub-view table, made once with the window, and the portal as the
// first content.
#include "Shell/KwWindowController.h"

class KwTavloMainWindowController : public KwWindowController
{
    Q_OBJECT
public:
    explicit KwTavloMainWindowController(QObject *parent = nullptr);
    ~KwTavloMainWindowController() override;

    QHash<QString, QPointer<KwTavloWindowedSubViewController>> &viewControllersDictionary() override;
    bool isMainWindow() const override { return true; }

    // Shows the portal (the window's start content).
    void windowDidLoad();

    static constexpr int kDefaultWidth = 1000;
    static constexpr int kDefaultHeight = 660;
    static constexpr int kMinimumWidth = 860;
    static constexpr int kMinimumHeight = 560;
    // What the window manager's frame may take around the window (title bar and borders).
    static constexpr QSize kFrameAllowance{16, 48};

private:
    QHash<QString, QPointer<KwTavloWindowedSubViewController>> m_table;
};
