#pragma once
// Diagnostics of the note archive ("tavlo.zynote"); the console lines the note window and tests
// read go through core::consoleLine.
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcZyNote)
