/*
 * Declares the logging category that QuenrelUtilities.cpp defines, for shared use.
 */
#pragma once
#include <QLoggingCategory>

namespace quenrel {
Q_DECLARE_LOGGING_CATEGORY(lcQuenrel) // "tavlo.quenrel"
}
