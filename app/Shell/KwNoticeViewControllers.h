#pragma once
// The notice pages: the wired receiver's notice, its network guide and the capture
// resolution advice. Each has a back button (to the portal), a learn-more button and a label.
#include "Shell/KwTavloWindowedSubViewController.h"

class QLabel;
class QPushButton;

class KwNoticeViewController : public KwTavloWindowedSubViewController
{
    Q_OBJECT
public:
    KwNoticeViewController(const QString &nibName, const QString &labelName, QObject *delegateObject,
                           KwTavloWindowedCustomViewControllerDelegate *delegate);
    QPushButton *backButton() const { return m_backButton; }
    QPushButton *learnMoreButton() const { return m_learnMoreButton; }
    QLabel *noticeLabel() const { return m_label; }

    // Asks the delegate, on the main queue, to show the portal.
    void back();
    virtual void learnMore() {}

protected:
    QPushButton *m_backButton;
    QPushButton *m_learnMoreButton;
    QLabel *m_label;
};

class KwTavloWireGuideViewController : public KwNoticeViewController
{
    Q_OBJECT
public:
    KwTavloWireGuideViewController(QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate);
};

class KwCaptureResNoticeViewController : public KwNoticeViewController
{
    Q_OBJECT
public:
    KwCaptureResNoticeViewController(QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate);
};

class KwTavloWireNoticeViewController : public KwNoticeViewController
{
    Q_OBJECT
public:
    KwTavloWireNoticeViewController(QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate);
    void viewWillAppear() override;
    void learnMore() override;
};
