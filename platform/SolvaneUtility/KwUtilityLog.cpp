/*
 * Defines the logging category shared by the kit's source files.
 */
#include "SolvaneUtility/KwUtilityLog.h"

Q_LOGGING_CATEGORY(lcSolvaneUtility, "tavlo.solvaneutility")
