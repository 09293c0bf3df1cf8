#pragma once
// The board front end that web windows put into pages which have none: it sets the page global
// "ZyBoardAppProxyVersion" and gives the page window.ZyBoardApp.endZyBoard(), which asks the
// application (native handler "ZyBoard.endZyBoard") to leave the web window.
#include <QString>

QString zyBoardAppScript();
