#pragma once
// What the host-control controller tells the parts of the application that show the meeting
// role: the portal and each open web window.
//
// The controller keeps its listeners without owning them. A listener is taken off the list when
// it is destroyed; one that can be called from the kit's threads (role changes, disconnection)
// should call removeListener() at the start of its own destructor, before its members go.
class KwHostControlController;
class QWidget;

class KwHostControlListener
{
public:
    virtual ~KwHostControlListener();

    // The role changed or an automatic display ended: read the receiver's services again.
    // Always on the main queue.
    virtual void needsBitmaskValidation(KwHostControlController *sender) = 0;
    // The conference asked this sender to disconnect. On the kit's calling thread.
    virtual void hostControlDidDisconnect(KwHostControlController *sender) = 0;

    // Optional: the role changed. On the kit's calling thread; move interface work to the main
    // queue.
    virtual void hostControlRoleDidChange(KwHostControlController *sender) { (void)sender; }
    // Optional: the window that is to carry a sheet about to be shown; null for none. On the
    // main queue.
    virtual QWidget *windowForDisplaySheet(KwHostControlController *controller)
    {
        (void)controller;
        return nullptr;
    }
};
