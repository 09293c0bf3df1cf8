#pragma once
// A window with one content area that shows one sub-view at a time, taken from a table keyed
// by sub-view identifier, and a HUD of its own for indicator texts.
//
// Content swaps and indicator calls return at once and take effect on the main queue, in the
// order they were made, also when called on the GUI thread.
#include "Shell/KwTavloWindowedSubViewController.h"
#include "ui/HUD.h"
#include <QHash>
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <memory>

class KwWindowController : public QObject, public KwTavloWindowedCustomViewControllerDelegate
{
    Q_OBJECT
public:
    // Makes the window (named "mainWindow") with an empty content area.
    explicit KwWindowController(QObject *parent = nullptr);
    ~KwWindowController() override;

    QMainWindow *window() const { return m_window; }
    QWidget *windowTargetView() const { return m_windowTargetView; }
    ui::HUD &hud() { return m_hud; }

    // The sub-view shown now; null before the first swap.
    KwTavloWindowedSubViewController *viewController() const { return m_currentViewController; }
    virtual QHash<QString, QPointer<KwTavloWindowedSubViewController>> &viewControllersDictionary();

    // Swaps the content area's sub-view (null empties it), asynchronously on the main queue.
    void changeViewController(KwTavloWindowedSubViewController *controller);

    // KwTavloWindowedCustomViewControllerDelegate
    QWidget *currentWindow() const override { return m_window; }
    KwTavloWindowedSubViewController *currentViewController() const override { return m_currentViewController; }
    void windowWillShowInidcatorText(const QString &text, bool autoDismiss, QObject *sender) override;
    void windowWillDismissIndicator(QObject *sender) override;
    void showViewController(const QString &identifier, QObject *sender) override;
    KwTavloWindowedSubViewController *viewControllerForIdentifier(const QString &identifier) const override;

    // The indicator's width for a text: 0.33 of the window's width under 25 characters, else
    // 0.67; 0 without a window.
    int indicatorWidthForText(const QString &text) const;
    static constexpr int kIndicatorHeight = 120;

signals:
    // Around every swap (the observable "viewController").
    void viewControllerWillChange();
    void viewControllerDidChange(KwTavloWindowedSubViewController *controller);

private:
    void swapNow(KwTavloWindowedSubViewController *controller);

    QPointer<QMainWindow> m_window;
    QPointer<QWidget> m_windowTargetView;
    QPointer<KwTavloWindowedSubViewController> m_currentViewController;
    QHash<QString, QPointer<KwTavloWindowedSubViewController>> m_viewControllersDictionary;
    ui::HUD m_hud;
};
