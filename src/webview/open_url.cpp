#include "webview/open_url.h"

#include <glib.h>
#include <signal.h>

#include <cctype>

namespace tulvo::webview {

bool IsWebURL(const std::string& url) {
  std::string scheme;
  size_t i = 0;
  for (; i < url.size() && url[i] != ':'; ++i) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
  if (scheme != "http" && scheme != "https") return false;
  if (url.compare(i, 3, "://") != 0 || url.size() <= i + 3) return false;
  char h = url[i + 3];
  if (h == '/' || h == '?' || h == '#') return false;
  for (unsigned char c : url) {
    if (c < 0x21 || c == 0x7f) return false;  // no spaces or control characters
  }
  return true;
}

namespace {
// The relay blocks the stop signals in every thread; the browser must not
// inherit that.
void Unblock(gpointer) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}
}  // namespace

rt::Error OpenInBrowser(const std::string& url, bool wait) {
  if (!IsWebURL(url)) return rt::Error::New("not a web address: " + url);
  std::string prog = "xdg-open";
  gchar* argv[] = {prog.data(), const_cast<gchar*>(url.c_str()), nullptr};
  GError* err = nullptr;
  gint status = 0;
  auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN);
  gboolean ok = wait ? g_spawn_sync(nullptr, argv, nullptr, flags, Unblock, nullptr, nullptr, nullptr, &status, &err)
                     : g_spawn_async(nullptr, argv, nullptr, flags, Unblock, nullptr, nullptr, &err);
  if (!ok) {
    rt::Error e = rt::Error::New("cannot run xdg-open: " + std::string(err ? err->message : "unknown error"));
    if (err) g_error_free(err);
    return e;
  }
  if (wait && !g_spawn_check_wait_status(status, &err)) {
    rt::Error e = rt::Error::New("xdg-open: " + std::string(err ? err->message : "failed"));
    if (err) g_error_free(err);
    return e;
  }
  return {};
}

}  // namespace tulvo::webview
