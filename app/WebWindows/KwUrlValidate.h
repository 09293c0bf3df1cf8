#pragma once
// Whether a URL is a web page: NO unless its scheme begins with "http" (http and https);
// otherwise a HEAD request for it (60 s time-out) answers YES when a response came back whose
// MIME type contains "text/html", whatever its status, and NO on any error or other type.
//
// Synchronous: on the GUI thread it waits in a local event loop (events keep being processed,
// so a server on this thread still answers); on other threads it blocks.
#include <QUrl>

bool isTextHtml(const QUrl &url);
