/*
 * Defines the one logging category that the screen sources' warnings use.
 */
#include "ImageDataProvider/EngineLog.h"

Q_LOGGING_CATEGORY(lcEngine, "tavlo.app.engine")
