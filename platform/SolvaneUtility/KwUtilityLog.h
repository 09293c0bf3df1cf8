#pragma once
// Diagnostics of the utility kit ("tavlo.SolvaneUtility").
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcSolvaneUtility)
