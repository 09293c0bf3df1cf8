/*
 * Defines the logging category under which the portal grid's messages appear.
 */
#include "PortalGrid/PortalGridLog.h"

Q_LOGGING_CATEGORY(lcPortalGrid, "tavlo.app.portalgrid")
