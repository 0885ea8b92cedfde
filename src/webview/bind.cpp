/*
 * Publishes a bound object to the page and routes the page's messages back to it. newBinding
 * gathers the methods through getMethods, Binding::JS writes one page function for each, and
 * Binding::Call parses what those functions send and runs the match. Page functions carry the
 * lower-cased name but send the declared one, which is what Call compares. Binding::Sync produces
 * the script that hands over the current state.
 */
#include "webview/bind.h"

#include <algorithm>

#include <fmt/format.h>
#include <utf8proc.h>

namespace tulvo::webview {

namespace {

// Inserted values are escaped as HTML text; identifiers pass unchanged.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Compact output; the replace handler swaps invalid UTF-8 for U+FFFD where the default handler
// would throw.
std::string Dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

std::string MethodInfo::JSName() const {
  if (Name.empty()) return Name;
  utf8proc_int32_t cp = 0;
  // Works on the first code point, not the first byte, as its lower-case form may take a different
  // number of bytes. A name that starts with invalid UTF-8 is returned unchanged.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(Name.data()), static_cast<utf8proc_ssize_t>(Name.size()), &cp);
  if (n <= 0) return Name;
  utf8proc_uint8_t buf[4];
  auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(m)) + Name.substr(static_cast<size_t>(n));
}

std::string MethodInfo::JSArgs() const {
  std::string out;
  for (size_t i = 0; i < arity; ++i) out += fmt::format("{}a{}", i ? "," : "", i);
  return out;
}

rt::Result<std::vector<MethodInfo>> getMethods(const std::shared_ptr<Bindable>& v) {
  if (!v) return std::unexpected(rt::Error::New("object can not be nil"));
  std::vector<MethodInfo> all = v->Methods(), out;
  std::sort(all.begin(), all.end(), [](const MethodInfo& a, const MethodInfo& b) { return a.Name < b.Name; });
  for (auto& m : all) {
    if (!m.Name.empty() && m.Name[0] >= 'A' && m.Name[0] <= 'Z') out.push_back(std::move(m));
  }
  return out;
}

rt::Result<Binding> newBinding(const std::string& name, std::shared_ptr<Bindable> v) {
  auto methods = getMethods(v);
  if (!methods) return std::unexpected(methods.error());
  Binding b;
  // Method() captures a plain object pointer, so holding Value beside Methods keeps the object
  // alive while they can be called.
  b.Value = std::move(v);
  b.Name = name;
  b.Methods = std::move(*methods);
  return b;
}

rt::Result<std::string> Binding::JS() const {
  std::string n = HtmlEscape(Name);
  // An object the page already has under this name is kept, so running the script again does not
  // drop its data. Doubled braces are literal ones to fmt.
  std::string out = fmt::format("\nif (typeof {0} === 'undefined') {{ window.{0} = {{}}; }}\n", n);
  for (const auto& m : Methods) {
    std::string args = m.JSArgs();
    // For name "app" and method "Open" with one parameter this gives app.open = function(a0) {...}
    // sending method "Open" and params [a0].
    out += fmt::format("{0}.{1} = function({2}) {{ window.external.invoke(JSON.stringify({{scope: \"{0}\", method: \"{3}\", params: [{2}]}})); }};\n",
                       n, HtmlEscape(m.JSName()), args, HtmlEscape(m.Name));
  }
  return out;
}

rt::Result<std::string> Binding::Sync() const {
  std::string js;
  try {
    js = Dump(Value->State());
  } catch (const std::exception& e) {
    return std::unexpected(rt::Error::New(e.what()));
  }
  return fmt::format("{0}.data={1};if({0}.render){{{0}.render({1});}}", Name, js);
}

bool Binding::Call(const std::string& text) const {
  RpcCall call;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return false;
    auto s = j.find("scope"), m = j.find("method"), p = j.find("params");
    if (s == j.end() || !s->is_string() || m == j.end() || !m->is_string()) return false;
    call.Scope = s->get<std::string>();
    call.Method = m->get<std::string>();
    // Missing or null params leave the empty array in place, which is enough for a method without
    // parameters.
    if (p != j.end()) {
      if (!p->is_array() && !p->is_null()) return false;
      if (p->is_array()) call.Params = *p;
    }
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  if (call.Scope != Name) return false;
  for (const auto& m : Methods) {
    if (m.Name != call.Method) continue;
    // Runs outside the try block, so an exception from the method itself reaches the caller
    // instead of becoming false.
    return m.Value(call.Params);
  }
  return false;
}

}  // namespace tulvo::webview
