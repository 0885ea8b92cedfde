// The native host of a build without WebKitGTK: no window can be made.
#include "webview/native.h"

namespace tulvo::webview {

NativeWindow* WebViewCreate(int, int, const char*, const char*, int, int, NativeInvokeFunc, const NativeIdentity&) { return nullptr; }
int WebViewLoop(NativeWindow*, int) { return -1; }
void WebViewDispatch(NativeWindow*, uintptr_t) {}
int WebViewEval(NativeWindow*, const char*) { return -1; }
int WebViewInjectCSS(NativeWindow*, const char*) { return -1; }
void WebViewSetTitle(NativeWindow*, const char*) {}
void WebViewSetColor(NativeWindow*, uint8_t, uint8_t, uint8_t, uint8_t) {}
void WebViewSetFullscreen(NativeWindow*, int) {}
void WebViewDialog(NativeWindow*, int, int, const char*, const char*, char*, size_t) {}
void WebViewTerminate(NativeWindow*) {}
void WebViewExit(NativeWindow*) {}

}  // namespace tulvo::webview
