// The web window: a native window showing one page of the local web
// interface, with a script bridge both ways. Everything but Dispatch runs on
// the window thread (the thread that called New): from that thread's code,
// from a dispatched function or from an external-invoke callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rt/error.h"
#include "webview/bind.h"

namespace tulvo::webview {

class WebView;

// Receives every text that page script passes to window.external.invoke.
using ExternalInvokeCallbackFunc = std::function<void(WebView& w, const std::string& text)>;

enum DialogType : int { DialogTypeOpen = 0, DialogTypeSave = 1, DialogTypeAlert = 2 };
// Bit 0 picks a folder instead of a file; bits 1 and 2 the alert's icon.
constexpr int DialogFlagFile = 0;
constexpr int DialogFlagDirectory = 1;
constexpr int DialogFlagInfo = 2;
constexpr int DialogFlagWarning = 4;
constexpr int DialogFlagError = 6;

struct Settings {
  std::string Title;  // "" becomes "WebView"
  std::string URL;    // "" shows the built-in blank page
  int Width = 0;      // inner size; 0 becomes 640 x 480
  int Height = 0;
  bool Resizable = false;
  bool Debug = false;  // kept in the native record; nothing reads it
  // The window class and program name (task bars and the engine's data
  // folders go by it); "" keeps the process's own.
  std::string ProgramName;
  std::string Icon;  // the window's icon as PNG or ICO bytes; "" for none
  ExternalInvokeCallbackFunc ExternalInvokeCallback;  // absent: texts are ignored
};

// What Bind returns: the sync function (pushes the object's state to the
// page again) or the error.
struct BindResult {
  std::function<void()> Sync;
  rt::Error Err;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // At most one step of the window's loop; false once the window has gone
  // (closed by the user, Exit, or Terminate on the window thread).
  virtual bool Loop(bool blocking) = 0;
  // Loop(true) until it returns false.
  virtual void Run() = 0;
  // Destroys the window.
  virtual void Exit() = 0;
  // Queues f to run on the window thread, in the order of the calls; safe
  // from any thread.
  virtual void Dispatch(std::function<void()> f) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a) = 0;
  // Entering twice and leaving once restores the geometry from before the
  // first entry.
  virtual void SetFullscreen(bool fullscreen) = 0;
  // A modal dialog: the chosen path, or "" (cancelled, alert, unknown type).
  virtual std::string Dialog(DialogType dlgType, int flags, const std::string& title, const std::string& arg) = 0;
  // Runs js in the page inside a function of its own; "evaluation failed"
  // when the page cannot run it (no document, a syntax error, an exception).
  virtual rt::Error Eval(const std::string& js) = 0;
  virtual void InjectCSS(const std::string& css) = 0;
  // Ends the loop when called on the window thread; elsewhere does nothing.
  virtual void Terminate() = 0;
  // Publishes v to the page as the global object `name` (see bind.h).
  virtual BindResult Bind(const std::string& name, std::shared_ptr<Bindable> v) = 0;
  // False when the native window could not be made (no display, no engine);
  // every operation is then a no-op and Loop returns false.
  virtual bool Created() const = 0;
};

// Creates, shows and navigates the window. Never fails: see Created().
std::unique_ptr<WebView> New(Settings settings);

}  // namespace tulvo::webview
