#pragma once
// The base of every sub-view of the main window, and the window controller as its sub-views
// see it (the delegate). A sub-view is a widget of its own; the window controller shows one
// at a time in its content area and tells it when it appears and disappears.
#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

class KwTavloWindowedSubViewController;

// The hosting window controller. Every method is called on the GUI thread.
class KwTavloWindowedCustomViewControllerDelegate
{
public:
    virtual ~KwTavloWindowedCustomViewControllerDelegate() = default;
    virtual QWidget *currentWindow() const = 0;
    virtual KwTavloWindowedSubViewController *currentViewController() const = 0;
    // A null text shows the default "Waiting for service".
    virtual void windowWillShowInidcatorText(const QString &text, bool autoDismiss, QObject *sender) = 0;
    virtual void windowWillDismissIndicator(QObject *sender) = 0;
    virtual void showViewController(const QString &identifier, QObject *sender) = 0;
    virtual KwTavloWindowedSubViewController *viewControllerForIdentifier(const QString &identifier) const
    {
        return nullptr;
    }
    // True for the main window (a sub-view shown in a web window's place answers false).
    virtual bool isMainWindow() const { return false; }
};

class KwTavloWindowedSubViewController : public QWidget
{
    Q_OBJECT
public:
    // `nibName` names the sub-view (its object name).
    explicit KwTavloWindowedSubViewController(const QString &nibName, QWidget *parent = nullptr);
    KwTavloWindowedSubViewController(const QString &nibName, QObject *delegateObject,
                                     KwTavloWindowedCustomViewControllerDelegate *delegate);
    ~KwTavloWindowedSubViewController() override;

    QString nibName() const { return m_nibName; }

    // The delegate is held weakly: it reads as null once its object is gone.
    KwTavloWindowedCustomViewControllerDelegate *delegate() const;
    void setDelegate(QObject *object, KwTavloWindowedCustomViewControllerDelegate *delegate);

    // Called by the window controller around a content swap.
    virtual void viewWillAppear() {}
    virtual void viewDidAppear() {}
    virtual void viewWillDisappear() {}

    // Flips from one window to another and remembers the pair, so that the window flipped to
    // can flip back. Each window opened this way has a flip of its own: when `from` has
    // itself been flipped away to a window that still shows, the new window replaces that one.
    void flipFromWindow(QWidget *from, QWidget *to);
    // Flips back from `window` to the window it replaced and forgets the pair; windows that
    // replaced `window` meanwhile now return to that window instead. A `window` that does not
    // show only leaves the record. Nothing for a window without a pending flip.
    void flipBack(QWidget *window);
    // Flips back from the window of the last pending flip; nothing without one.
    void flipBack();
    bool isFlipPending() const;

private:
    QString m_nibName;
    QPointer<QObject> m_delegateObject;
    KwTavloWindowedCustomViewControllerDelegate *m_delegate = nullptr;
    struct Flip
    {
        QPointer<QWidget> from;
        QPointer<QWidget> to;
    };
    void dropGoneFlips();
    QList<Flip> m_flips;
};
