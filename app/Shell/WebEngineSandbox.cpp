/*
 * The variant without an argument only supplies geteuid(); the decision takes any user id, and a
 * non-zero one leaves the environment untouched.
 */
#include "Shell/WebEngineSandbox.h"
#include <QByteArray>
#include <QtGlobal>
#include <unistd.h>

namespace webenginesandbox {

bool decide(uid_t effectiveUser)
{
    if (effectiveUser != 0)
        return false;
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qWarning("Running as root: the web engine's sandbox is turned off for web windows.");
    return true;
}

bool decide()
{
    return decide(geteuid());
}

} // namespace webenginesandbox
