/*
 * Walks a JSON tree depth first and appends its text to a single string. Both GoMarshal overloads
 * run the same template, so whether keys come out sorted or in insertion order depends only on the
 * tree type passed in. A float that is not finite ends the walk: the error passes up through each
 * level of Write, and Marshal then drops the partial text. The string and float writers keep no
 * state and only append, so other writers can call them on a buffer already in use.
 */
#include "common/proto/plainjson/gojson.h"

#include <charconv>
#include <cmath>

#include "rt/text.h"

namespace tulvo::plainjson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// depth is the nesting level of j itself; members are written one level deeper and the closing
// bracket returns to depth. On an error, out keeps what was appended so far.
template <class J>
rt::Error Write(std::string& out, const J& j, const GoJSONOptions& o, int depth) {
  auto newline = [&](int level) {
    if (o.indent.empty()) return;
    out += '\n';
    for (int i = 0; i < level; ++i) out += o.indent;
  };
  switch (j.type()) {
    case nlohmann::json::value_t::null: out += "null"; return {};
    case nlohmann::json::value_t::boolean: out += j.template get<bool>() ? "true" : "false"; return {};
    case nlohmann::json::value_t::number_integer: out += std::to_string(j.template get<int64_t>()); return {};
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(j.template get<uint64_t>()); return {};
    case nlohmann::json::value_t::number_float: return AppendGoFloat(out, j.template get<double>());
    case nlohmann::json::value_t::string: AppendGoString(out, j.template get_ref<const std::string&>()); return {};
    case nlohmann::json::value_t::array: {
      // Answered before the bracket code, so an empty array stays "[]" when indenting instead of
      // being split over two lines.
      if (j.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const auto& el : j) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (rt::Error err = Write(out, el, o, depth + 1); !err.ok()) return err;
      }
      newline(depth);
      out += ']';
      return {};
    }
    case nlohmann::json::value_t::object: {
      if (j.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendGoString(out, it.key());
        out += o.indent.empty() ? ":" : ": ";
        if (rt::Error err = Write(out, it.value(), o, depth + 1); !err.ok()) return err;
      }
      newline(depth);
      out += '}';
      return {};
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: break;
  }
  // Only binary and discarded values get here; JSON has no text for either.
  return rt::Error::New("json: unsupported value");
}

template <class J>
rt::Result<std::string> Marshal(const J& j, const GoJSONOptions& o) {
  std::string out;
  if (rt::Error err = Write(out, j, o, 0); !err.ok()) return rt::Unexpected(err);
  return out;
}

}  // namespace

void AppendGoString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const rt::DecodedRune r = rt::DecodeRune(s.substr(i));
    // The size tells a failed decode from a real U+FFFD in the input, which takes three bytes and
    // is copied unchanged. Stepping one byte gives each bad byte its own escape.
    if (r.rune == 0xFFFD && r.size <= 1) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.data() + i, r.size);
    }
    i += r.size;
  }
  out += '"';
}

rt::Error AppendGoFloat(std::string& out, double d) {
  if (!std::isfinite(d)) return rt::Errorf("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
  const double a = std::fabs(d);
  // Zero is below 1e-6 as well, so without the first test it would get an exponent.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // "e-07" becomes "e-7", as Go writes it.
    const size_t n = text.size();
    // For 1e-7 the text is "1e-07": "1e-" is copied, then "7". Positive exponents start at 21 and
    // have no leading zero to drop.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return {};
    }
  }
  out.append(text);
  return {};
}

rt::Result<std::string> GoMarshal(const nlohmann::json& j, const GoJSONOptions& opts) { return Marshal(j, opts); }
rt::Result<std::string> GoMarshal(const nlohmann::ordered_json& j, const GoJSONOptions& opts) { return Marshal(j, opts); }

}  // namespace tulvo::plainjson
