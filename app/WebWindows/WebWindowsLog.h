#pragma once
// Diagnostics of the web windows and their downloads.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcWebWindows) // "tavlo.app.webwindows"
