#include "Shell/KwNoticeViewControllers.h"
#include "Shell/AppLog.h"
#include "Shell/KwSubViewIdentifiers.h"
#include "SolvaneUtility/KwFunctionURLs.h"
#include "core/Dispatch.h"
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

KwNoticeViewController::KwNoticeViewController(const QString &nibName, const QString &labelName,
                                               QObject *delegateObject,
                                               KwTavloWindowedCustomViewControllerDelegate *delegate)
    : KwTavloWindowedSubViewController(nibName, delegateObject, delegate)
{
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(0x26, 0x2b, 0x33));
    pal.setColor(QPalette::WindowText, Qt::white);
    setPalette(pal);

    m_backButton = new QPushButton(tr("Back"), this);
    m_backButton->setObjectName(QStringLiteral("backButton"));
    m_learnMoreButton = new QPushButton(tr("Learn More"), this);
    m_learnMoreButton->setObjectName(QStringLiteral("learnMoreButton"));
    m_label = new QLabel(this);
    m_label->setObjectName(labelName);
    m_label->setWordWrap(true);
    m_label->setAlignment(Qt::AlignCenter);
    QFont f = m_label->font();
    f.setPointSizeF(f.pointSizeF() * 1.3);
    m_label->setFont(f);

    auto *top = new QHBoxLayout;
    top->addWidget(m_backButton);
    top->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 24);
    layout->addLayout(top);
    layout->addStretch();
    layout->addWidget(m_label);
    layout->addSpacing(16);
    layout->addWidget(m_learnMoreButton, 0, Qt::AlignHCenter);
    layout->addStretch();

    connect(m_backButton, &QPushButton::clicked, this, &KwNoticeViewController::back);
    connect(m_learnMoreButton, &QPushButton::clicked, this, [this] { learnMore(); });
}

void KwNoticeViewController::back()
{
    QPointer<KwNoticeViewController> self(this);
    core::MainQueue::async([self] {
        if (self && self->delegate())
            self->delegate()->showViewController(kWindowedSubViewPortalGrid, self->m_backButton);
    });
}

KwTavloWireGuideViewController::KwTavloWireGuideViewController(QObject *delegateObject,
                                                               KwTavloWindowedCustomViewControllerDelegate *delegate)
    : KwNoticeViewController(QStringLiteral("KwTavloWireGuideViewController"), QStringLiteral("noticeLabel"),
                             delegateObject, delegate)
{
    m_learnMoreButton->hide();
    m_learnMoreButton->setFlat(true);
    m_label->setText(tr("If your Mac fails to access internet, please configure as following"));
}

KwCaptureResNoticeViewController::KwCaptureResNoticeViewController(
    QObject *delegateObject, KwTavloWindowedCustomViewControllerDelegate *delegate)
    : KwNoticeViewController(QStringLiteral("KwCaptureResNoticeViewController"), QStringLiteral("NoticeLabel"),
                             delegateObject, delegate)
{
    m_learnMoreButton->hide();
    m_label->setText(tr("To achieve best mirror experience and clarity, we recommand you setting screen "
                        "resolution to fit mirror screen."));
}

KwTavloWireNoticeViewController::KwTavloWireNoticeViewController(QObject *delegateObject,
                                                                 KwTavloWindowedCustomViewControllerDelegate *delegate)
    : KwNoticeViewController(QStringLiteral("KwTavloWireNoticeViewController"), QStringLiteral("NoticeLabel"),
                             delegateObject, delegate)
{
    m_label->setText(tr("Tavlo wire, based on USB cable, is for mirrroing and streaming from your smart devices "
                        "to big screen."));
}

void KwTavloWireNoticeViewController::viewWillAppear()
{
    m_learnMoreButton->setFlat(true);
    m_learnMoreButton->setStyleSheet(QStringLiteral("QPushButton { color: white; border: none; }"));
}

void KwTavloWireNoticeViewController::learnMore()
{
    // The setting holds only web addresses; without one there is nothing to open.
    const QUrl url = KwFunctionURLs::wireNoticeLearnMoreURL();
    if (url.isEmpty()) {
        qCInfo(lcApp) << "learn more: no page address";
        return;
    }
    QDesktopServices::openUrl(url);
}
