#pragma once
// The script calls a receiver view makes on the service's page. Texts that come from a sender
// go in as proper script string literals, so no text can end the literal and run a script of
// its own.
#include <QString>

namespace KwScreenScripts {
// A script string literal in double quotes for any text.
QString quoted(const QString &text);
QString updateDisplay(const QString &url);                         // updateDisplay("url");
QString playVideo(const QString &mediaURL, const QString &callback); // playVideo("url", "callback");
QString standby();
QString pauseVideo();
QString resumeVideo();
QString stopVideo();
QString seek(double seconds);                                      // seek(12.000000)
} // namespace KwScreenScripts
