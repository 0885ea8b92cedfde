// The native host on GTK 3 and WebKitGTK: a GtkWindow holding a
// WebKitWebView. window.external.invoke is a user script posting to the
// "external" script-message handler.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "webview/native.h"
#include "webview/open_url.h"

namespace tulvo::webview {

// The state shared by the entry points and the GTK callbacks, which receive it as their user data.
// It therefore has to outlive the widgets: OnDestroy clears window and view but leaves the struct,
// and entry points that use either pointer test it first.
struct NativeWindow {
  std::string url, title;
  // The size asked for at creation, needed again when a window of fixed size leaves fullscreen.
  int width = 0, height = 0, resizable = 0, debug = 0;
  NativeInvokeFunc invoke = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool isFullscreen = false;
  // Decoration, position and size from before fullscreen; meaningful only while isFullscreen is
  // set.
  bool savedDecorated = true;
  int savedX = 0, savedY = 0, savedW = 0, savedH = 0;
  bool destroyed = false;
  // Set by OnDestroy and WebViewTerminate, taken and cleared by WebViewLoop.
  bool quitPending = false;
  std::thread::id thread;

  // Guards queue alone; other threads reach it through WebViewDispatch.
  std::mutex qmu;  // queue
  std::deque<uintptr_t> queue;
  bool draining = false;  // window thread only
};

namespace {

// Forwards a call only when it has exactly one argument and that is a string; other calls are
// dropped silently. If the property cannot be defined, plain assignment is tried.
const char* const kBridge =
    "(function(){var post=function(s){window.webkit.messageHandlers.external.postMessage(s);};"
    "var ext={invoke:function(s){if(arguments.length===1&&typeof s==='string'){post(s);}}};"
    "try{Object.defineProperty(window,'external',{value:ext,configurable:true,writable:true});}catch(e){window.external=ext;}})();";

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v) || !w->invoke) return;
  // The string is a copy freed right after the call, so invoke must copy whatever it wants to
  // keep.
  gchar* s = jsc_value_to_string(v);
  w->invoke(w, s);
  g_free(s);
}

// TRUE tells WebKit the signal is handled, which suppresses its context menu.
gboolean NoContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

// Pages of other origins open in the user's browser when the user asked
// for them (a click, a new window); others are refused.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // Response decisions keep WebKit's default handling. They are also of another class, so the cast
  // below holds only for the two types let through here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string target = uri ? uri : "";
  // Uses the effective URL, so a window created without one is judged by the default page.
  bool own = IsOwnPage(webview_check_url(w->url), target);
  // An own page may load in place, but a new-window request is refused here even for an own page
  // and goes on to the browser step.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return FALSE;
  bool asked = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || webkit_navigation_action_is_user_gesture(a) ||
               webkit_navigation_action_get_navigation_type(a) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // TRUE is returned below because the decision is made here; a script's navigation without a user
  // gesture ends at this point with nothing opened.
  webkit_policy_decision_ignore(d);
  if (asked && IsWebURL(target)) (void)OpenInBrowser(target, false);  // its failure leaves the window as it is
  return TRUE;
}

// Runs when the user closes the window as well as from WebViewExit. The next WebViewLoop then
// returns -1, and the cleared pointers turn later calls on the window into no-ops or failures.
void OnDestroy(GtkWidget*, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  w->destroyed = true;
  w->quitPending = true;
  w->window = nullptr;
  w->view = nullptr;
}

gboolean Drain(gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  // A dispatched function that waits in a nested loop (Eval, a dialog)
  // must not be overtaken by the next one: the outer drain runs them.
  if (w->draining) return G_SOURCE_REMOVE;
  w->draining = true;
  for (;;) {
    uintptr_t slot;
    {
      // The lock covers only the removal. The dispatched function may call WebViewDispatch, which
      // takes the same non-recursive mutex and would deadlock if it were still held.
      std::lock_guard<std::mutex> l(w->qmu);
      if (w->queue.empty()) break;
      slot = w->queue.front();
      w->queue.pop_front();
    }
    webviewDispatchCallback(slot);
  }
  w->draining = false;
  return G_SOURCE_REMOVE;
}

GdkRectangle MonitorOf(GtkWidget* window) {
  GdkDisplay* d = gdk_display_get_default();
  GdkMonitor* mon = nullptr;
  // Before the window is realised it has no GdkWindow, so the primary monitor is used, then the
  // first one. Without any monitor the rectangle stays all zero.
  if (window && gtk_widget_get_window(window)) mon = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(window));
  if (!mon) mon = gdk_display_get_primary_monitor(d);
  if (!mon) mon = gdk_display_get_monitor(d, 0);
  GdkRectangle r{0, 0, 0, 0};
  if (mon) gdk_monitor_get_geometry(mon, &r);
  return r;
}

// Runs the default context until *done or the time-out (ms).
void Await(const bool* done, guint timeoutMs) {
  // The loop below blocks for events, and the timer makes sure one arrives. Other sources run
  // meanwhile, so the window can be destroyed before this returns.
  bool expired = false;
  guint t = g_timeout_add(timeoutMs, [](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &expired);
  while (!*done && !expired) g_main_context_iteration(nullptr, TRUE);
  // A timer that fired has removed itself. One that has not must go now, as it points at the local
  // variable expired.
  if (!expired) g_source_remove(t);
}

bool OnWindowThread(const NativeWindow* w) { return std::this_thread::get_id() == w->thread; }

// An icon that cannot be read leaves the window without one: it is no
// reason to show no window.
void SetIcon(GtkWindow* window, std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Damaged data may show up only on closing, so both steps must succeed before the image is used.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    // The pixbuf belongs to the loader; the window takes its own reference, so the loader can be
    // released below.
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  } else {
    g_warning("cannot read the window icon: %s", error ? error->message : "unknown format");
    (void)gdk_pixbuf_loader_close(loader, nullptr);  // already failed; only frees its state
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
}

}  // namespace

// The calling thread becomes the window thread. For an inline page the main loop runs before this
// returns, so invoke can be called before the caller has received the pointer.
NativeWindow* WebViewCreate(int width, int height, const char* title, const char* url, int resizable, int debug, NativeInvokeFunc invoke,
                            const NativeIdentity& identity) {
  // Before GTK and the engine start: both read the name once.
  if (!identity.ProgramName.empty()) {
    const std::string name(identity.ProgramName);
    g_set_prgname(name.c_str());
    gdk_set_program_class(name.c_str());
  }
  // Fails without a display. Tested before anything is allocated, so there is nothing to release.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  auto* w = new NativeWindow();
  w->url = url ? url : "";
  w->title = title ? title : "";
  w->width = width;
  w->height = height;
  w->resizable = resizable;
  w->debug = debug;
  w->invoke = invoke;
  w->thread = std::this_thread::get_id();

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Injected at document start in all frames, so window.external exists before the page's own
  // scripts run.
  WebKitUserScript* bridge = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge);
  webkit_user_script_unref(bridge);
  // The signal detail, the name registered below and messageHandlers.external in kBridge must be
  // the same word. Connecting first means no message can arrive unheard.
  g_signal_connect(ucm, "script-message-received::external", G_CALLBACK(OnScriptMessage), w);
  webkit_user_content_manager_register_script_message_handler(ucm, "external");

  w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  // The view holds its own reference to the manager.
  g_object_unref(ucm);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(NoContextMenu), w);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(OnDecidePolicy), w);

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(w->window, "destroy", G_CALLBACK(OnDestroy), w);
  gtk_window_set_title(GTK_WINDOW(w->window), w->title.c_str());
  if (!identity.Icon.empty()) SetIcon(GTK_WINDOW(w->window), identity.Icon);
  // A window that cannot be resized takes its size from its content, so in that case the view
  // carries the size request.
  if (resizable) {
    gtk_window_set_default_size(GTK_WINDOW(w->window), width, height);
  } else {
    gtk_widget_set_size_request(GTK_WIDGET(w->view), width, height);
    gtk_window_set_resizable(GTK_WINDOW(w->window), FALSE);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  GdkRectangle mon = MonitorOf(nullptr);
  // Centred works from 0,0, so the monitor's offset is added. On a 1920x1080 monitor at x = 1920,
  // an 800x600 window gets 560,240 and moves to 2480,240.
  Point p = Centred(mon.width, mon.height, width, height);
  gtk_window_move(GTK_WINDOW(w->window), mon.x + p.x, mon.y + p.y);

  std::string target = webview_check_url(w->url);
  static const std::string kData = "data:text/html,";
  // Only this exact, lower-case prefix is loaded inline; other data: URLs go through load_uri.
  bool inline_ = target.compare(0, kData.size(), kData) == 0;
  bool loaded = false;
  gulong h = 0;
  if (inline_) {
    // Connected before loading starts so that the finish cannot be missed.
    h = g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                           if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                         }),
                         &loaded);
    webkit_web_view_load_html(w->view, DecodeDataPayload(target.substr(kData.size())).c_str(), "about:blank");
  } else {
    webkit_web_view_load_uri(w->view, target.c_str());
  }
  gtk_widget_show_all(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  if (inline_) {
    // The inline page is in place when creation returns, as a page written
    // straight into the document would be.
    Await(&loaded, 10000);
    // The handler writes to the local variable loaded and must not outlive this call. If the
    // window was destroyed during the wait, view is null and there is nothing to disconnect.
    if (w->view) g_signal_handler_disconnect(w->view, h);
  }
  return w;
}

int WebViewLoop(NativeWindow* w, int blocking) {
  // Tested before the iteration, so a quit raised while events run is reported by the next call.
  // Clearing the flag reports each quit once.
  if (w->quitPending) {
    w->quitPending = false;
    return -1;
  }
  g_main_context_iteration(nullptr, blocking ? TRUE : FALSE);
  return 0;
}

void WebViewDispatch(NativeWindow* w, uintptr_t arg) {
  {
    // Queued before the source is added, so the Drain it triggers finds the entry. One Drain may
    // empty the queue for several dispatches; the remaining sources then find nothing to do.
    std::lock_guard<std::mutex> l(w->qmu);
    w->queue.push_back(arg);
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, Drain, w, nullptr);  // queued also when called on the window thread
}

int WebViewEval(NativeWindow* w, const char* js) {
  if (!w->view) return -1;
  struct State {
    bool done = false;
    bool ok = false;
  } st;
  // The function wrapper keeps the script's variables out of the page's global scope, and the
  // added semicolon ends a last statement that has none.
  std::string script = std::string("(function(){") + (js ? js : "") + ";})();";
  GCancellable* cancel = g_cancellable_new();
  webkit_web_view_evaluate_javascript(
      w->view, script.c_str(), -1, nullptr, nullptr, cancel,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* s = static_cast<State*>(p);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        // A script without a result still yields a value object for undefined; null means that it
        // threw or was cancelled.
        s->ok = v != nullptr;
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        s->done = true;
      },
      &st);
  // Evaluation finishes through the main loop, so this must run on the window thread. Other events
  // are handled while it waits.
  Await(&st.done, 30000);
  if (!st.done) {
    // The callback still comes once cancelled; wait for it, as it writes st.
    g_cancellable_cancel(cancel);
    while (!st.done) g_main_context_iteration(nullptr, TRUE);
  }
  g_object_unref(cancel);
  return st.ok ? 0 : -1;
}

int WebViewInjectCSS(NativeWindow* w, const char* css) { return WebViewEval(w, InjectCSSScript(css ? css : "").c_str()); }

void WebViewSetTitle(NativeWindow* w, const char* title) {
  if (w->window) gtk_window_set_title(GTK_WINDOW(w->window), title ? title : "");
}

void WebViewSetColor(NativeWindow* w, uint8_t r, uint8_t g, uint8_t b, uint8_t) {
  if (!w->view) return;
  // GTK takes channels from 0 to 1; dividing by 255.0 avoids integer division, which would give 0
  // for everything below 255.
  GdkRGBA c{r / 255.0, g / 255.0, b / 255.0, 1.0};  // alpha is not used
  webkit_web_view_set_background_color(w->view, &c);
}

void WebViewSetFullscreen(NativeWindow* w, int fullscreen) {
  // A repeated request does nothing; entering twice would overwrite the saved geometry with the
  // fullscreen one.
  if (!w->window || (fullscreen != 0) == w->isFullscreen) return;
  GtkWindow* win = GTK_WINDOW(w->window);
  if (fullscreen) {
    gtk_window_get_position(win, &w->savedX, &w->savedY);
    gtk_window_get_size(win, &w->savedW, &w->savedH);
    w->savedDecorated = gtk_window_get_decorated(win);
    w->isFullscreen = true;
    GdkRectangle mon = MonitorOf(w->window);
    gtk_window_set_decorated(win, FALSE);
    // The fixed size request is lifted first, as it would hold the window at its creation size.
    if (!w->resizable) {
      gtk_widget_set_size_request(GTK_WIDGET(w->view), -1, -1);
      gtk_window_set_resizable(win, TRUE);
    }
    // Covers the monitor by plain move and resize, so the result does not depend on the window
    // manager honouring the fullscreen request.
    gtk_window_move(win, mon.x, mon.y);
    gtk_window_resize(win, mon.width, mon.height);
    gtk_window_fullscreen(win);  // what a window manager adds to it
  } else {
    w->isFullscreen = false;
    gtk_window_unfullscreen(win);
    gtk_window_set_decorated(win, w->savedDecorated);
    // Restores the fixed size from the creation values before the saved size and position are
    // applied.
    if (!w->resizable) {
      gtk_widget_set_size_request(GTK_WIDGET(w->view), w->width, w->height);
      gtk_window_set_resizable(win, FALSE);
    }
    gtk_window_resize(win, w->savedW, w->savedH);
    gtk_window_move(win, w->savedX, w->savedY);
  }
}

void WebViewDialog(NativeWindow* w, int dlgType, int flags, const char* title, const char* arg, char* result, size_t size) {
  if (!w->window) return;  // the window has gone: nothing to show a dialog over
  GtkWindow* parent = GTK_WINDOW(w->window);
  // Type 0 opens, 1 saves, 2 shows a message, and others do nothing. Bit 0 of flags picks a folder
  // and counts only when opening.
  if (dlgType == 0 || dlgType == 1) {
    bool open = dlgType == 0;
    GtkFileChooserAction action = open ? ((flags & 1) ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN)
                                       : GTK_FILE_CHOOSER_ACTION_SAVE;
    GtkWidget* dlg = gtk_file_chooser_dialog_new(title && *title ? title : nullptr, parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                 open ? "_Open" : "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(dlg);
    gtk_file_chooser_set_show_hidden(fc, TRUE);
    gtk_file_chooser_set_local_only(fc, TRUE);
    if (!open) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (gtk_dialog_run(GTK_DIALOG(dlg)) == GTK_RESPONSE_ACCEPT) {
      gchar* path = gtk_file_chooser_get_filename(fc);
      // g_strlcpy cuts a long path to size - 1 bytes and adds the NUL. A size of 0 has no room
      // even for that, so result is left alone.
      if (path && size > 0) {
        g_strlcpy(result, path, size);
      }
      g_free(path);
    }
    gtk_widget_destroy(dlg);
    return;
  }
  if (dlgType != 2) return;
  GtkMessageType kind = GTK_MESSAGE_OTHER;
  // Bits 1 and 2 choose the kind and bit 0 is ignored: flags 7 gives 7 & 6 = 6, an error. With
  // neither bit set it stays GTK_MESSAGE_OTHER.
  switch (flags & 6) {
    case 2: kind = GTK_MESSAGE_INFO; break;
    case 4: kind = GTK_MESSAGE_WARNING; break;
    case 6: kind = GTK_MESSAGE_ERROR; break;
  }
  // The text goes in through "%s" so that a "%" inside it is not taken as a format.
  GtkWidget* dlg = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, kind, GTK_BUTTONS_OK, "%s", arg ? arg : "");
  gtk_window_set_title(GTK_WINDOW(dlg), title ? title : "");
  (void)gtk_dialog_run(GTK_DIALOG(dlg));  // a message box has one answer
  gtk_widget_destroy(dlg);
}

void WebViewTerminate(NativeWindow* w) {
  // The quit belongs to the window thread's own loop.
  if (!OnWindowThread(w)) return;
  // Only requests the end of the loop: the next WebViewLoop returns -1, while the window stays
  // until WebViewExit destroys it.
  w->quitPending = true;
  g_main_context_wakeup(nullptr);
}

void WebViewExit(NativeWindow* w) {
  // Destroying emits "destroy", so OnDestroy clears the pointer and a second call does nothing.
  if (w->window) gtk_widget_destroy(w->window);
}

}  // namespace tulvo::webview
