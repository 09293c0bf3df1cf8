#pragma once
// What the application asks of a screen-receiver window: the receiver service's two delegate
// protocols plus showing and closing the window, its parent and the name shown to senders.
// The process-wide instance comes from the implementing class (sharedInstance()).
#include "ZyScreenService/KwZyScreenService.h"
#include <QString>

class QObject;
class QWidget;

class KwZyScreenRXUIProtocol : public KwZyScreenServiceDelegate, public KwZyScreenServiceConnectionDelegate
{
public:
    ~KwZyScreenRXUIProtocol() override = default;
    virtual void showScreenView(QObject *sender) = 0;
    virtual void closeScreenView(QObject *sender) = 0;
    // The window whose closing closes this one; held weakly.
    virtual void setParentController(QWidget *parent) = 0;
    virtual QWidget *parentController() const = 0;
    virtual void setScreenName(const QString &name) = 0;
    virtual QString screenName() const = 0;
    virtual KwZyScreenService *screenServer() const = 0;
};
