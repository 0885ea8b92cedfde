/*
 * Defines the command that opens the web window on the URL of its flag, and the helper that adds a
 * language to a URL.
 */
#include "common/log/log.h"
#include "tulvo-sync/cmd/cmd.h"

namespace tulvo::agent::cmd {

using platform::cli::Command;

namespace {
std::string webviewUrl;
}  // namespace

// Expects a url without a query of its own, since the language goes in as the first parameter:
// "base" and "fr" give "base?lang=fr", and an empty lang leaves "base".
std::string WebViewURL(const std::string& url, const std::string& lang) { return lang.empty() ? url : url + "?lang=" + lang; }

std::unique_ptr<Command> NewWebviewCmd() {
  auto c = std::make_unique<Command>();
  c->Use = "webview";
  c->Short = "Launch WebView";
  c->PersistentStringVar(&webviewUrl, "url", "http://localhost:3636", "Web server URL");
  c->Run = [](Command&, const std::vector<std::string>&) {
    if (rt::Error err = RunWebView(webviewUrl); !err.ok()) log::Fatal("Cannot start the web window: " + err.Message());
  };
  return c;
}

}  // namespace tulvo::agent::cmd
