#include <thread>

#include "common/log/log.h"
#include "common/service/context/context.h"
#include "tulvo-sync/cmd/cmd.h"
#include "tulvo-sync/control/bus.h"
#include "tulvo-sync/control/commands.h"
#include "tulvo-sync/app/tray/icons.h"
#include "tulvo-sync/i18n/i18n.h"
#include "webview/open_url.h"
#include "webview/webview.h"

namespace tulvo::agent::cmd {

namespace {

const rt::Context& WebViewCtx() {
  static const rt::Context ctx = servicecontext::WithServiceName(rt::Background(), "webview");
  return ctx;
}

}  // namespace

void LinkOpener::Open(std::string url) {
  // Only web addresses reach the browser: a page must not make it open a
  // local file or start another URL handler.
  if (rt::Error err = webview::OpenInBrowser(url, true); !err.ok()) log::Logger(WebViewCtx()).Warn("Cannot open link: " + err.Message());
}

std::vector<webview::MethodInfo> LinkOpener::Methods() { return {webview::Method("Open", this, &LinkOpener::Open)}; }

void WebViewInvoke(webview::WebView& w, const std::string& text) {
  if (text != "DOMContentLoaded") return;
  (void)w.Bind("linkOpener", std::make_shared<LinkOpener>());  // a page without the bridge keeps its own links
}

rt::Error RunWebView(const std::string& baseUrl) {
  auto w = webview::New({.Title = i18n::T("application.title"),
                         .URL = WebViewURL(baseUrl, i18n::JsonLang()),
                         .Width = 900,
                         .Height = 600,
                         .Resizable = true,
                         .Debug = true,
                         .ProgramName = "tulvo-sync",
                         .Icon = tray::WindowIconPng(),
                         .ExternalInvokeCallback = WebViewInvoke});
  // Reported so that the tray opens the browser instead.
  if (!w->Created()) return rt::Error::New("cannot create the web window (no display or no WebKitGTK)");
  // A stop signal closes the window like the user would.
  auto& bus = control::GetBus();
  rt::Chan<control::CommandMessage> cmds = bus.Subscribe(control::TopicCmd);
  webview::WebView* view = w.get();
  std::jthread watch([cmds, view]() mutable {
    while (auto m = cmds.Recv()) {
      if (*m == control::CmdExit) view->Dispatch([view] { view->Exit(); });
    }
  });
  w->Run();
  bus.Unsubscribe(cmds);
  return {};
}

}  // namespace tulvo::agent::cmd
