/*
 * Defines the "tavlo.app" logging category, by which these messages can be filtered.
 */
#include "Shell/AppLog.h"

Q_LOGGING_CATEGORY(lcApp, "tavlo.app")
