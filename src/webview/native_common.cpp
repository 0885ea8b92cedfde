// The parts of the native host that need no display.
#include <cctype>

#include <fmt/format.h>

#include "webview/native.h"

namespace tulvo::webview {

// Begins with the exact prefix that WebViewCreate looks for, so an empty URL is decoded and loaded
// inline.
const char* const kDefaultPage =
    "data:text/html,%3C%21DOCTYPE%20html%3E%0A%3Chtml%20lang=%22en%22%3E%0A%3Chead%3E%3Cmeta%20charset=%22utf-8%22%3E%3Cmeta%20http-equiv=%22X-UA-Compatible%22%20content=%22IE=edge%22%3E%3C%2Fhead%3E%0A%3Cbody%3E%3Cdiv%20id=%22app%22%3E%3C%2Fdiv%3E%3Cscript%20type=%22text%2Fjavascript%22%3E%3C%2Fscript%3E%3C%2Fbody%3E%0A%3C%2Fhtml%3E";

std::string webview_check_url(std::string_view url) { return url.empty() ? std::string(kDefaultPage) : std::string(url); }

namespace {
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string DecodeDataPayload(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); ++i) {
    // Needs two characters after the "%". "%41" becomes 4 * 16 + 1 = 65, "A"; "%zz" leaves just
    // "%"; a final "%4" is copied as it is.
    if (p[i] == '%' && i + 2 < p.size()) {
      int hi = Hex(p[i + 1]), lo = Hex(p[i + 2]);
      out += hi >= 0 && lo >= 0 ? static_cast<char>(hi * 16 + lo) : '%';
      i += 2;
      continue;
    }
    out += p[i];
  }
  return out;
}

size_t webview_js_encode(std::string_view s, char* out, size_t size) {
  size_t n = 0;
  // Counts each byte even when it is not stored, so the result is the full size needed; n + 1 <
  // size reserves the last byte for the NUL.
  auto put = [&](char c) {
    if (out && n + 1 < size) out[n] = c;
    ++n;
  };
  // Unsigned, so that bytes from 0x80 up compare as large values and c >> 4 stays a valid index
  // into hex.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '\\' || c == '\'' || c == '"') {
      static const char* hex = "0123456789abcdef";
      put('\\');
      put('x');
      put(hex[c >> 4]);
      put(hex[c & 15]);
    } else {
      put(static_cast<char>(c));
    }
  }
  if (out && size) out[n < size ? n : size - 1] = '\0';
  return n + 1;
}

std::string JsEncode(std::string_view s) {
  // The first pass only measures, the second writes. The measured size includes the NUL, which
  // pop_back then removes: "<" measures 5 and ends as the 4 characters \x3c.
  std::string out(webview_js_encode(s, nullptr, 0), '\0');
  webview_js_encode(s, out.data(), out.size());
  out.pop_back();
  return out;
}

// JsEncode escapes quotes, backslashes and line breaks, so the CSS cannot end the string literal
// early. Each run appends another style element; earlier ones stay.
std::string InjectCSSScript(std::string_view css) {
  return "(function(e){var t=document.createElement('style'),d=document.head||document.getElementsByTagName('head')[0];"
         "t.setAttribute('type','text/css');t.styleSheet?t.styleSheet.cssText=e:t.appendChild(document.createTextNode(e)),d.appendChild(t)})(\"" +
         JsEncode(css) + "\")";
}

std::string OriginOf(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return "";
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string host, port;
  // An IPv6 host has colons of its own, so its port is looked for only after the "]".
  if (!auth.empty() && auth[0] == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return "";
    host = std::string(auth.substr(0, close + 1));
    if (close + 1 < auth.size() && auth[close + 1] == ':') port = std::string(auth.substr(close + 2));
  } else {
    auto c = auth.rfind(':');
    host = std::string(auth.substr(0, c));
    if (c != std::string_view::npos) port = std::string(auth.substr(c + 1));
  }
  if (host.empty()) return "";
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return fmt::format("{}://{}:{}", scheme, host, port);
}

bool IsOwnPage(std::string_view own, std::string_view target) {
  // Only the target is lower-cased, so the prefixes passed in must be lower-case already.
  auto starts = [&](std::string_view p) {
    if (target.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(target[i])) != p[i]) return false;
    return true;
  };
  if (target == "about:blank" || target == "about:srcdoc" || starts("data:") || starts("blob:")) return true;
  std::string mine = OriginOf(own), theirs = OriginOf(target);
  // Two URLs without an origin would otherwise compare equal as "". With the default page as own,
  // only the documents accepted above pass.
  if (mine.empty() || theirs.empty()) return false;
  if (mine == theirs) return true;
  // The agent's profiler pages on this machine, framed by the interface's
  // debugger view.
  for (const char* local : {"http://localhost:6060", "http://127.0.0.1:6060", "http://[::1]:6060"}) {
    if (theirs == local) return true;
  }
  return false;
}

// A window larger than the screen gets a negative corner: width 1200 on 1000 gives 500 - 600 =
// -100.
Point Centred(int sw, int sh, int w, int h) { return {sw / 2 - w / 2, sh / 2 - h / 2}; }

}  // namespace tulvo::webview
