#include "webview/webview.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "webview/native.h"

namespace tulvo::webview {

namespace {

// The package state: the callbacks of every window, the functions waiting
// to run on the window thread, and the slot used last.
std::mutex m;
std::map<WebView*, ExternalInvokeCallbackFunc>& cbs() {
  static auto* c = new std::map<WebView*, ExternalInvokeCallbackFunc>();
  return *c;
}
std::map<uintptr_t, std::function<void()>>& fns() {
  static auto* f = new std::map<uintptr_t, std::function<void()>>();
  return *f;
}
uintptr_t index = 0;

class webview;
std::map<NativeWindow*, webview*>& windows() {
  static auto* w = new std::map<NativeWindow*, webview*>();
  return *w;
}

void StderrLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  char stamp[32];
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

void externalInvoke(NativeWindow* w, const char* text);

class webview final : public WebView {
 public:
  explicit webview(NativeWindow* w) : w_(w) {}
  ~webview() override {
    std::lock_guard<std::mutex> l(m);
    cbs().erase(this);
    if (w_) windows().erase(w_);
  }

  void attach(NativeWindow* w, ExternalInvokeCallbackFunc cb) {
    std::lock_guard<std::mutex> l(m);
    w_ = w;
    if (w_) windows()[w_] = this;
    cbs()[this] = cb ? std::move(cb) : ExternalInvokeCallbackFunc([](WebView&, const std::string&) {});
  }

  bool Loop(bool blocking) override { return w_ && WebViewLoop(w_, blocking ? 1 : 0) == 0; }
  void Run() override {
    while (Loop(true)) {
    }
  }
  void Exit() override {
    if (w_) WebViewExit(w_);
  }
  void Dispatch(std::function<void()> f) override {
    if (!w_) return;
    uintptr_t slot;
    {
      std::lock_guard<std::mutex> l(m);
      while (fns().count(index)) ++index;
      fns()[index] = std::move(f);
      slot = index;
    }
    WebViewDispatch(w_, slot);
  }
  void SetTitle(const std::string& title) override {
    if (w_) WebViewSetTitle(w_, title.c_str());
  }
  void SetColor(uint8_t r, uint8_t g, uint8_t b, uint8_t a) override {
    if (w_) WebViewSetColor(w_, r, g, b, a);
  }
  void SetFullscreen(bool fullscreen) override {
    if (w_) WebViewSetFullscreen(w_, fullscreen ? 1 : 0);
  }
  std::string Dialog(DialogType dlgType, int flags, const std::string& title, const std::string& arg) override {
    if (!w_) return "";
    std::vector<char> result(8 * 4096, '\0');
    WebViewDialog(w_, dlgType, flags, title.c_str(), arg.c_str(), result.data(), 4096);
    return std::string(result.data());
  }
  rt::Error Eval(const std::string& js) override {
    if (!w_ || WebViewEval(w_, js.c_str()) == -1) return rt::Error::New("evaluation failed");
    return {};
  }
  void InjectCSS(const std::string& css) override {
    if (w_) (void)WebViewInjectCSS(w_, css.c_str());  // styling only
  }
  void Terminate() override {
    if (w_) WebViewTerminate(w_);
  }
  bool Created() const override { return w_ != nullptr; }

  BindResult Bind(const std::string& name, std::shared_ptr<Bindable> v) override {
    auto b = newBinding(name, std::move(v));
    if (!b) return {nullptr, b.error()};
    auto js = b->JS();
    if (!js) return {nullptr, js.error()};
    auto shared = std::make_shared<Binding>(std::move(*b));
    std::function<void()> sync = [this, shared] {
      auto s = shared->Sync();
      if (!s) {
        StderrLine(s.error().Message());
        return;
      }
      (void)Eval(*s);  // a page without a document gets the state at its next bind
    };
    {
      std::lock_guard<std::mutex> l(m);
      ExternalInvokeCallbackFunc prev = cbs()[this];
      cbs()[this] = [shared, sync, prev](WebView& w, const std::string& t) {
        if (shared->Call(t)) {
          sync();
          return;
        }
        if (prev) prev(w, t);
      };
    }
    (void)Eval(*js);  // as with the state, a failed evaluation leaves the page as it was
    sync();
    return {sync, {}};
  }

 private:
  NativeWindow* w_ = nullptr;
};

void externalInvoke(NativeWindow* w, const char* text) {
  ExternalInvokeCallbackFunc cb;
  webview* view = nullptr;
  {
    std::lock_guard<std::mutex> l(m);
    auto it = windows().find(w);
    if (it == windows().end()) return;
    view = it->second;
    cb = cbs()[view];
  }
  if (cb) cb(*view, std::string(text ? text : ""));
}

}  // namespace

void webviewDispatchCallback(uintptr_t slot) {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(m);
    auto it = fns().find(slot);
    if (it == fns().end()) return;
    f = std::move(it->second);
    fns().erase(it);
  }
  if (f) f();
}

std::unique_ptr<WebView> New(Settings s) {
  if (s.Width == 0) s.Width = 640;
  if (s.Height == 0) s.Height = 480;
  if (s.Title.empty()) s.Title = "WebView";
  auto view = std::make_unique<webview>(nullptr);
  NativeWindow* w = WebViewCreate(s.Width, s.Height, s.Title.c_str(), s.URL.c_str(), s.Resizable ? 1 : 0, s.Debug ? 1 : 0, externalInvoke,
                                  {.ProgramName = s.ProgramName, .Icon = s.Icon});
  view->attach(w, std::move(s.ExternalInvokeCallback));
  return view;
}

}  // namespace tulvo::webview
