#pragma once
// A window controller as a sub-view sees it, for the application's tests: it has a window of
// its own (the one flips start from) and records the sub-views it is asked to show and the
// indicator texts, in order.
#include "Shell/KwTavloWindowedSubViewController.h"
#include <QObject>
#include <QStringList>
#include <QWidget>

namespace apptest {

class RecordingWindowDelegate : public QObject, public KwTavloWindowedCustomViewControllerDelegate
{
public:
    QWidget window;
    QStringList shown;
    QStringList indicators;

    QWidget *currentWindow() const override { return const_cast<QWidget *>(&window); }
    KwTavloWindowedSubViewController *currentViewController() const override { return nullptr; }
    void windowWillShowInidcatorText(const QString &text, bool, QObject *) override { indicators << text; }
    void windowWillDismissIndicator(QObject *) override {}
    void showViewController(const QString &identifier, QObject *) override { shown << identifier; }
};

} // namespace apptest
