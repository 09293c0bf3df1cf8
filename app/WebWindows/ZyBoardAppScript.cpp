/*
 * Returns a page script that sets up window.ZyBoardApp once per page: the version global doubles
 * as the guard, so a second run returns at once. A call made before the script bridge is ready
 * waits for its ready event.
 */
#include "WebWindows/ZyBoardAppScript.h"

QString zyBoardAppScript()
{
    return QStringLiteral(R"JS((function () {
  if (window.ZyBoardAppProxyVersion) return;
  window.ZyBoardAppProxyVersion = "1.0.0";
  function withBridge(callback) {
    if (window.WebViewJavascriptBridge && window.WebViewJavascriptBridge.isReady) {
      callback(window.WebViewJavascriptBridge);
    } else {
      document.addEventListener("WebViewJavascriptBridgeReady", function () {
        callback(window.WebViewJavascriptBridge);
      }, { once: true });
    }
  }
  window.ZyBoardApp = {
    version: window.ZyBoardAppProxyVersion,
    endZyBoard: function () {
      withBridge(function (bridge) { bridge.callHandler("ZyBoard.endZyBoard"); });
    }
  };
  try {
    document.dispatchEvent(new Event("ZyBoardAppReady"));
  } catch (e) {}
})();)JS");
}
