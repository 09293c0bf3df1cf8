#pragma once
// Diagnostics of the application's windows, receiver list, portal and start image.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcApp)
