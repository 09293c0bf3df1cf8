#pragma once
// Diagnostics of the casting engine (screen sources, capture session, bitrate helpers).
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcEngine)
