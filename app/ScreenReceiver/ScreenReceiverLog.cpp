/*
 * Defines the logging category under which the receiver's messages are filtered.
 */
#include "ScreenReceiver/ScreenReceiverLog.h"

Q_LOGGING_CATEGORY(lcScreenReceiver, "tavlo.app.screenreceiver")
