#pragma once
// Diagnostics of the account flows ("tavlo.zyauth").
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcZyAuth)
