// The native host on a display of its own: Xvfb (and a session bus) started
// per test process, the window driven through the interface layer and read
// back from the X server.
#include <gtest/gtest.h>
// After gtest: the X headers define macros such as None and Bool.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "webview/webview.h"

extern char** environ;

namespace tulvo::webview {
namespace {

using namespace std::chrono_literals;

bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

pid_t Spawn(const std::vector<std::string>& args, int outFd = -1) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

// One X server and one session bus for this test process.
class XServer : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!OnPath("Xvfb")) {
      skip = "Xvfb is not installed";
      return;
    }
    int p[2];
    if (pipe(p) != 0) return;
    xvfb = Spawn({"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    close(p[1]);
    std::string n = ReadLine(p[0]);
    // p[0] stays open: Xvfb writes its number again at every server reset.
    if (xvfb < 0 || n.empty()) {
      skip = "Xvfb did not start";
      return;
    }
    setenv("DISPLAY", (":" + n).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    if (OnPath("dbus-daemon")) {
      int q[2];
      if (pipe(q) == 0) {
        dbus = Spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, q[1]);
        close(q[1]);
        std::string addr = ReadLine(q[0]);
        close(q[0]);
        if (!addr.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
      }
    }
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    // The engine's sandbox cannot start as root in a container.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  }
  void TearDown() override {
    for (pid_t p : {dbus, xvfb}) {
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    }
  }
  std::string skip;
  pid_t xvfb = -1, dbus = -1;
};
XServer* display = static_cast<XServer*>(::testing::AddGlobalTestEnvironment(new XServer));

#define NEED_DISPLAY()                                  \
  do {                                                  \
    if (!display->skip.empty()) GTEST_SKIP() << display->skip; \
  } while (0)

// Runs the window's loop until pred holds or the time-out passes.
template <class P>
bool WaitFor(WebView& w, P pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    (void)w.Loop(false);  // one turn of the loop; the predicate decides
    g_usleep(1000);
  }
  return pred();
}

struct Geo {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Geo&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Geo& g) { return o << g.w << "x" << g.h << "+" << g.x << "+" << g.y; }

GtkWindow* Toplevel(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* win = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(win);
    if (t && title == t && gtk_widget_get_mapped(GTK_WIDGET(win))) found = win;
  }
  g_list_free(all);
  return found;
}

// The window's place and size as the X server has them.
Geo XGeometry(const std::string& title) {
  GtkWindow* win = Toplevel(title);
  if (!win || !gtk_widget_get_window(GTK_WIDGET(win))) return {};
  ::Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  ::Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(win)));
  XSync(dpy, False);
  XWindowAttributes a;
  if (!XGetWindowAttributes(dpy, xid, &a)) return {};
  int rx = 0, ry = 0;
  ::Window child;
  XTranslateCoordinates(dpy, xid, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
  return {rx, ry, a.width, a.height};
}

bool Ok(const rt::Error& e) { return e.ok(); }

TEST(NativeHost, DefaultPageSizeAndCentring) {
  NEED_DISPLAY();
  struct Case {
    Settings s;
    std::string title;
    Geo want;
  } cases[] = {
      {Settings{}, "WebView", {320, 272, 640, 480}},
      {Settings{.Title = "Sized", .Width = 900, .Height = 600, .Resizable = true}, "Sized", {190, 212, 900, 600}},
      {Settings{.Title = "Fixed", .Width = 900, .Height = 600, .Resizable = false}, "Fixed", {190, 212, 900, 600}},
  };
  for (auto& c : cases) {
    auto w = New(c.s);
    ASSERT_TRUE(w->Created());
    // The built-in page is in place when New returns.
    EXPECT_TRUE(Ok(w->Eval("if (!document.getElementById('app') || document.documentElement.lang !== 'en') throw 1;"))) << c.title;
    EXPECT_TRUE(WaitFor(*w, [&] { return XGeometry(c.title) == c.want; })) << c.title << ": " << XGeometry(c.title) << " want " << c.want;
    GtkWindow* win = Toplevel(c.title);
    ASSERT_NE(win, nullptr);
    EXPECT_EQ(gtk_window_get_resizable(win), c.s.Resizable ? TRUE : FALSE) << c.title;
    w->Exit();
    EXPECT_FALSE(w->Loop(false));
  }
}

TEST(NativeHost, DataPagesAndScripts) {
  NEED_DISPLAY();
  auto w = New({.Title = "Data", .URL = "data:text/html,%3Ch1%3EHi%3C%2Fh1%3E"});
  ASSERT_TRUE(w->Created());
  EXPECT_TRUE(Ok(w->Eval("if (document.querySelector('h1').textContent !== 'Hi') throw 1;")));
  struct Case {
    const char* js;
    bool ok;
  } cases[] = {
      {"throw 1", false},
      {"throw new Error('x')", false},
      {"", true},
      {"this is not script", false},
      {"var localOnly = 1; window.shared = 2;", true},
      {"if (typeof localOnly !== 'undefined') throw 1; if (window.shared !== 2) throw 2;", true},
  };
  for (const auto& c : cases) {
    rt::Error e = w->Eval(c.js);
    EXPECT_EQ(e.ok(), c.ok) << c.js;
    if (!c.ok) {
      EXPECT_EQ(e.Message(), "evaluation failed") << c.js;
    }
  }
  w->InjectCSS("h1 { color: rgb(1, 2, 3); content: \"<\\\"'\"; }");
  EXPECT_TRUE(Ok(w->Eval("if (getComputedStyle(document.querySelector('h1')).color !== 'rgb(1, 2, 3)') throw 1;")));
  w->SetTitle("Renamed");
  EXPECT_EQ(std::string(gtk_window_get_title(Toplevel("Renamed"))), "Renamed");
  w->Exit();
}

struct Opener : Bindable {
  std::vector<std::string> opened;
  void Open(std::string url) { opened.push_back(url); }
  std::vector<MethodInfo> Methods() override { return {Method("Open", this, &Opener::Open)}; }
};

TEST(NativeHost, ExternalInvokeAndBindings) {
  NEED_DISPLAY();
  std::vector<std::string> got;
  auto w = New({.Title = "Bridge", .ExternalInvokeCallback = [&](WebView&, const std::string& t) { got.push_back(t); }});
  ASSERT_TRUE(w->Created());
  ASSERT_TRUE(Ok(w->Eval("window.external.invoke('DOMContentLoaded');"
                         "window.external.invoke(1); window.external.invoke('a', 'b');"
                         "window.external.invoke('\\u00e9t\\u00e9 \\u2713'); window.external.invoke('last');")));
  ASSERT_TRUE(WaitFor(*w, [&] { return !got.empty() && got.back() == "last"; }));
  EXPECT_EQ(got, (std::vector<std::string>{"DOMContentLoaded", "\xC3\xA9t\xC3\xA9 \xE2\x9C\x93", "last"}));

  auto o = std::make_shared<Opener>();
  auto b = w->Bind("linkOpener", o);
  ASSERT_TRUE(b.Err.ok());
  EXPECT_TRUE(Ok(w->Eval("if (typeof linkOpener.open !== 'function' || JSON.stringify(linkOpener.data) !== '{}') throw 1;")));
  got.clear();
  ASSERT_TRUE(Ok(w->Eval("window.rendered = 0; linkOpener.render = function(d) { window.rendered++; };"
                         "linkOpener.open('https://example.org/x'); window.external.invoke('after');")));
  ASSERT_TRUE(WaitFor(*w, [&] { return !got.empty(); }));
  EXPECT_EQ(o->opened, std::vector<std::string>{"https://example.org/x"});
  EXPECT_EQ(got, std::vector<std::string>{"after"});  // the binding's call did not reach the callback
  EXPECT_TRUE(WaitFor(*w, [&] { return Ok(w->Eval("if (window.rendered !== 1) throw 1;")); }));
  w->Exit();
}

TEST(NativeHost, DispatchRunsOnTheWindowThreadInOrder) {
  NEED_DISPLAY();
  auto w = New({.Title = "Dispatch"});
  ASSERT_TRUE(w->Created());
  const auto gtkThread = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<int> offThread{0};
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) {
      w->Dispatch([&, i] {
        if (std::this_thread::get_id() != gtkThread) ++offThread;
        order.push_back(i);
        // A function that waits for the page must not be overtaken.
        if (i % 50 == 0) (void)w->Eval("window.x = 1;");  // only the order is checked
      });
    }
  });
  t.join();
  ASSERT_TRUE(WaitFor(*w, [&] { return order.size() == 200; })) << order.size();
  EXPECT_EQ(offThread.load(), 0);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);

  // Terminate from another thread leaves the window running; on the
  // window thread it ends the loop.
  std::thread([&] { w->Terminate(); }).join();
  bool more = true;
  for (int i = 0; i < 20 && more; ++i) more = w->Loop(false);
  EXPECT_TRUE(more);
  w->Dispatch([&] { w->Terminate(); });
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) ended = !w->Loop(false);
  EXPECT_TRUE(ended);
  w->Exit();
}

TEST(NativeHost, FullscreenRoundTripRestoresTheGeometry) {
  NEED_DISPLAY();
  for (bool resizable : {true, false}) {
    std::string title = resizable ? "Full" : "FullFixed";
    auto w = New({.Title = title, .Width = 700, .Height = 500, .Resizable = resizable});
    ASSERT_TRUE(w->Created());
    Geo before{290, 262, 700, 500};
    ASSERT_TRUE(WaitFor(*w, [&] { return XGeometry(title) == before; })) << XGeometry(title);
    w->SetFullscreen(true);
    w->SetFullscreen(true);
    EXPECT_TRUE(WaitFor(*w, [&] { return XGeometry(title) == Geo{0, 0, 1280, 1024}; })) << title << " " << XGeometry(title);
    w->SetFullscreen(false);
    EXPECT_TRUE(WaitFor(*w, [&] { return XGeometry(title) == before; })) << title << " " << XGeometry(title);
    w->Exit();
  }
}

TEST(NativeHost, AlertDismissedByKeyReturnsEmpty) {
  NEED_DISPLAY();
  if (!OnPath("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  auto w = New({.Title = "Alerting"});
  ASSERT_TRUE(w->Created());
  pid_t x = Spawn({"xdotool", "search", "--sync", "--name", "^Alert title$", "windowfocus", "--sync", "key", "--delay", "100", "Return"});
  ASSERT_GT(x, 0);
  // Should the key never arrive, the dialog is closed after a while and the
  // test fails instead of hanging.
  bool forced = false;
  guint guard = g_timeout_add_seconds(60, [](gpointer p) -> gboolean {
    *static_cast<bool*>(p) = true;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
      if (t && std::string(t) == "Alert title") gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
    }
    g_list_free(all);
    return G_SOURCE_REMOVE;
  }, &forced);
  std::string r = w->Dialog(DialogTypeAlert, DialogFlagError, "Alert title", "Something happened");
  if (!forced) g_source_remove(guard);
  int status = 0;
  waitpid(x, &status, 0);
  EXPECT_FALSE(forced) << "the alert was not dismissed by the key";
  EXPECT_EQ(r, "");
  EXPECT_EQ(Toplevel("Alert title"), nullptr);
  w->Exit();
}

// Toplevel windows shown now (dialogs and popup menus among them).
int MappedToplevels() {
  int n = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (gtk_widget_get_mapped(GTK_WIDGET(l->data))) ++n;
  g_list_free(all);
  return n;
}

TEST(NativeHost, ARightClickShowsNoMenu) {
  NEED_DISPLAY();
  if (!OnPath("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  auto w = New({.Title = "Menus", .Width = 400, .Height = 300});
  ASSERT_TRUE(w->Created());
  ASSERT_TRUE(WaitFor(*w, [&] { return XGeometry("Menus") == Geo{440, 362, 400, 300}; }));
  const int before = MappedToplevels();
  // A right click in the page: the engine would show its menu as a popup.
  pid_t click = Spawn({"xdotool", "mousemove", "--sync", "640", "512", "click", "3"});
  ASSERT_GT(click, 0);
  ASSERT_TRUE(WaitFor(*w, [&] { return waitpid(click, nullptr, WNOHANG) == click; }));
  EXPECT_FALSE(WaitFor(*w, [&] { return MappedToplevels() > before; }, 1500ms)) << "a context menu was shown";

  w->Exit();
}

TEST(NativeHost, ClosedByTheUserEndsTheLoop) {
  NEED_DISPLAY();
  auto w = New({.Title = "Closing"});
  ASSERT_TRUE(w->Created());
  EXPECT_TRUE(w->Loop(false));  // nothing waiting: returns at once
  GtkWindow* win = Toplevel("Closing");
  ASSERT_NE(win, nullptr);
  gtk_window_close(win);  // as the title-bar button does
  bool ended = false;
  for (int i = 0; i < 10000 && !ended; ++i) ended = !w->Loop(false);
  EXPECT_TRUE(ended);
  EXPECT_EQ(w->Eval("1").Message(), "evaluation failed");
  w->SetFullscreen(true);  // nothing left to touch
  EXPECT_EQ(w->Dialog(DialogTypeOpen, 0, "", ""), "");
}

}  // namespace
}  // namespace tulvo::webview
