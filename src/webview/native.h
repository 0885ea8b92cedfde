// The native host of the web window: a GTK window holding a WebKit view
// (or nothing, in a build without WebKitGTK), behind plain entry points
// that the interface layer (webview.cpp) calls, and the helpers that work
// without a display.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tulvo::webview {

struct NativeWindow;  // one per window; lives until the process ends

using NativeInvokeFunc = void (*)(NativeWindow* w, const char* text);

// What the window is known by: its class and program name ("" keeps the
// process's) and its icon's image bytes ("" for none).
struct NativeIdentity {
  std::string_view ProgramName;
  std::string_view Icon;
};

// Creates, shows and navigates the window; nullptr when it cannot be made
// (no display, no engine).
NativeWindow* WebViewCreate(int width, int height, const char* title, const char* url, int resizable, int debug, NativeInvokeFunc invoke,
                            const NativeIdentity& identity = {});
// One step: 0 to go on, -1 once the window has gone (the quit was taken).
int WebViewLoop(NativeWindow* w, int blocking);
// Queues a dispatch of `arg` to the window thread; any thread. The native
// side calls webviewDispatchCallback(arg) there, in the order of the calls.
void WebViewDispatch(NativeWindow* w, uintptr_t arg);
int WebViewEval(NativeWindow* w, const char* js);
int WebViewInjectCSS(NativeWindow* w, const char* css);
void WebViewSetTitle(NativeWindow* w, const char* title);
void WebViewSetColor(NativeWindow* w, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
void WebViewSetFullscreen(NativeWindow* w, int fullscreen);
// Writes at most size-1 bytes and a NUL into result; leaves it untouched on
// a cancel or failure.
void WebViewDialog(NativeWindow* w, int dlgType, int flags, const char* title, const char* arg, char* result, size_t size);
void WebViewTerminate(NativeWindow* w);
void WebViewExit(NativeWindow* w);

// Implemented by the interface layer: runs the function queued under `slot`.
void webviewDispatchCallback(uintptr_t slot);

// The built-in page for an absent or empty URL.
extern const char* const kDefaultPage;
// The URL, or the default page when it is empty.
std::string webview_check_url(std::string_view url);
// A "data:text/html," URL's markup: "%" and two characters become the byte
// they give in hexadecimal (two characters that are not hexadecimal are
// dropped, the "%" stays); a "%" with fewer than two characters after it stays.
std::string DecodeDataPayload(std::string_view payload);
// Escapes text for a script string literal: bytes below 0x20 or from 0x80
// and < > \ ' " become "\xNN". Returns the bytes needed including the NUL;
// writes into out (size bytes) when out is given.
size_t webview_js_encode(std::string_view s, char* out, size_t size);
std::string JsEncode(std::string_view s);
// The style-injection script for a CSS text.
std::string InjectCSSScript(std::string_view css);

// "scheme://host:port" with the scheme and host lower-cased and the
// scheme's default port filled in; "" when the URL has no host.
std::string OriginOf(std::string_view url);
// Whether the window may load `target` itself: the agent's origin, the
// agent's profiler (http on port 6060 of the loopback names), about:blank,
// about:srcdoc, data: and blob: documents. Everything else goes to the
// user's browser.
bool IsOwnPage(std::string_view own, std::string_view target);

// Top-left corner that centres an outer w x h on a screen of sw x sh.
struct Point {
  int x, y;
};
Point Centred(int sw, int sh, int w, int h);

}  // namespace tulvo::webview
