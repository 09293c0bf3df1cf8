/*
 * Declares a logging category, which one source file must define.
 */
#pragma once
#include <QLoggingCategory>

namespace webview {
Q_DECLARE_LOGGING_CATEGORY(lcWebview) // "tavlo.webview"
}
