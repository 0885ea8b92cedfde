/*
 * Splits URL text into its parts, joins the parts into text again, and reads and writes query
 * strings. Parse takes off the fragment, then ParseWithoutFragment takes off the scheme, the query
 * and the authority, and what is left becomes the path. The escaping rules differ by part, so
 * Escape and Unescape take a Mode, and both lean on ShouldEscape. Path and Fragment are stored
 * decoded; their raw spelling is kept beside them when default escaping would not reproduce it,
 * and String uses it while it still matches. The internal helpers pass views into the caller's
 * text, and the URL owns copies.
 */
#include "rt/url.h"

#include "rt/text.h"

namespace tulvo::rt::url {

namespace {

// The part of a URL that a text belongs to. It decides which bytes may stand bare: '/' stays as it
// is in kPath but becomes "%2F" in kPathSegment.
enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked c with IsHex; any other character falls through to the last line
// and gives a meaningless value.
unsigned char Unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Characters that no case below names, among them space, '%' and bytes from 0x80 up, reach the
// final return and are escaped.
bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delims, ':' of the port, '[' ']' of IPv6 literals, and the few
    // characters Parse would reject in a host if they came escaped.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      // Every mode but kHost and kZone returns here. For those two, '/', '?' and '@' go on to the
      // final return, since they would end or split the authority.
      switch (mode) {
        case Mode::kPath: return c == '?';  // the path is handled as a whole
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        // '&', '=' and '+' have a meaning of their own in a query, so as data they must be
        // escaped.
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
    }
  }
  return true;
}

// Turns each byte that may not stand bare into '%' and two upper-case digits: 0xC3 becomes "%C3",
// from 0xC3 >> 4 = 12 and 0xC3 & 15 = 3.
std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // char may be signed; without the cast a byte such as 0xC3 would be negative and index outside
    // kUpperHex.
    const auto c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      // A real '+' is written as "%2B" in this mode, so the two do not get mixed up on the way
      // back.
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

// Works in two passes: the first checks the whole text, the second decodes without checks of its
// own. A change to what the second pass reads needs a matching check in the first.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two digits must follow, so "%4" at the end fails. The length test has to come first, as it
      // guards the two reads after it.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Unexpected(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      const std::string_view esc = s.substr(i, 3);
      // A host may escape only non-ASCII bytes (and "%25" for IPv6 zones).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && esc != "%25") {
        return Unexpected(Errorf("invalid URL escape {}", Quote(esc)));
      }
      if (mode == Mode::kZone) {
        const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        // A zone may escape '%', a space, or a byte that could stand bare in a host. So "%3A"
        // (':') passes and "%2F" ('/') does not.
        if (esc != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return Unexpected(Errorf("invalid URL escape {}", Quote(esc)));
        }
      }
      i += 3;
    } else {
      // Bare non-ASCII bytes are let through; an ASCII character that would need escaping, such as
      // a space, is not.
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode)) {
        return Unexpected(Errorf("invalid character {} in host name", Quote(s.substr(i, 1))));
      }
      ++i;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      // Together with the loop's own step this skips all three characters of the escape.
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Percent escapes are well-formed and nothing needs escaping (sub-delims,
// ':' '@' and brackets may stay).
bool ValidEncoded(std::string_view s, Mode mode) {
  // A '%' passes without a look at its digits; the callers run Unescape afterwards, which checks
  // them. Brackets pass although Escape would encode them, which lets a path such as "/a[1]" keep
  // its spelling.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Takes the colon along with the digits. An empty text and a lone ":" both pass.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Runs on the text before decoding. '@' is allowed because ParseAuthority splits at the last one:
// in "a@b@host" the userinfo is "a@b".
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool ContainsCTL(std::string_view s) {
  for (char ch : s) {
    // Without the cast, non-ASCII bytes could be negative and count as below ' '.
    const auto c = static_cast<unsigned char>(ch);
    if (c < ' ' || c == 0x7F) return true;
  }
  return false;
}

// Both views point into the text given to GetScheme. An empty scheme means none was found, and
// rest is then the whole text.
struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme starts with a letter, so "1a:b" is handed back whole.
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Unexpected(Error::New("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;  // no valid scheme
  }
  return SchemeSplit{{}, raw};
}

// Checks the port but leaves it in the result, so URL::Host holds host and port together; Hostname
// and Port split them later.
Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal, possibly with an RFC 6874 zone ("%25" introduces it).
    const size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Unexpected(Error::New("missing ']' in host"));
    const std::string_view colonPort = host.substr(i + 1);
    if (!ValidOptionalPort(colonPort)) return Unexpected(Errorf("invalid port {} after host", Quote(colonPort)));
    const size_t zone = host.substr(0, i).find("%25");
    // The three pieces are decoded under different rules. "[fe80::1%25en0]:80" splits into
    // "[fe80::1", "%25en0" and "]:80", and joins to "[fe80::1%en0]:80".
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t i = host.rfind(':'); i != std::string_view::npos) {
    const std::string_view colonPort = host.substr(i);
    if (!ValidOptionalPort(colonPort)) return Unexpected(Errorf("invalid port {} after host", Quote(colonPort)));
  }
  return Unescape(host, Mode::kHost);
}

// The host is handled before the userinfo, so its error wins when both are bad. On failure u may
// be partly filled; the caller then returns the error and drops it.
Error ParseAuthority(std::string_view authority, URL& u) {
  const size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
  Userinfo ui;
  const auto [name, pass, hasPass] = Cut(userinfo, ":");
  auto n = Unescape(name, Mode::kUserPassword);
  if (!n) return n.error();
  ui.username = std::move(*n);
  if (hasPass) {
    auto p = Unescape(pass, Mode::kUserPassword);
    if (!p) return p.error();
    ui.password = std::move(*p);
    // Tells "u:@h", with an empty password, from "u@h", with none, so that String can write the
    // colon back.
    ui.passwordSet = true;
  }
  u.User = std::move(ui);
  return {};
}

// "/a%20b" decodes to "/a b", which escapes to the same text, so RawPath stays empty. "/a%2Fb"
// decodes to "/a/b", which would lose the "%2F", so the raw text is kept.
Error SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.Path = std::move(*path);
  // Keep the raw form only when it differs from the default escaping.
  u.RawPath = Escape(u.Path, Mode::kPath) == p ? std::string() : std::string(p);
  return {};
}

// Works as SetPath does: "a'b" would be escaped to "a%27b", so its raw form is kept.
Error SetFragment(URL& u, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return frag.error();
  u.Fragment = std::move(*frag);
  u.RawFragment = Escape(u.Fragment, Mode::kFragment) == f ? std::string() : std::string(f);
  return {};
}

Result<URL> ParseWithoutFragment(std::string_view raw) {
  if (ContainsCTL(raw)) return Unexpected(Error::New("net/url: invalid control character in URL"));
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  auto split = GetScheme(raw);
  if (!split) return Unexpected(split.error());
  u.Scheme = ToLower(split->scheme);
  std::string_view rest = split->rest;

  // A single '?' at the very end leaves an empty query, which RawQuery alone cannot show;
  // ForceQuery makes String write the '?' again. The query goes before the authority is looked at,
  // so a '/' inside it is not taken for the start of the path.
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else {
    const auto [before, after, found] = Cut(rest, "?");
    rest = before;
    u.RawQuery = std::string(after);
  }

  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque ("mailto:a@b").
      u.Opaque = std::string(rest);
      return u;
    }
    // "a:b/c" would read as a scheme; a relative reference cannot start so.
    if (Contains(Cut(rest, "/").before, ":")) {
      return Unexpected(Error::New("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    TULVO_RETURN_IF_ERROR(ParseAuthority(authority, u));
  } else if (!u.Scheme.empty() && rest.starts_with('/')) {
    u.OmitHost = true;
  }
  TULVO_RETURN_IF_ERROR(SetPath(u, rest));
  return u;
}

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// The text after the last colon counts as a port if it is all digits: "[::1]:80" gives "::1" and
// "80". In "[::1]" that text is "1]", so there is no port and just the brackets come off. The
// views point into the argument.
HostPort SplitHostPort(std::string_view hostPort) {
  HostPort hp{hostPort, {}};
  const size_t colon = hostPort.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(hostPort.substr(colon))) {
    hp.host = hostPort.substr(0, colon);
    hp.port = hostPort.substr(colon + 1);
  }
  if (hp.host.starts_with('[') && hp.host.ends_with(']')) hp.host = hp.host.substr(1, hp.host.size() - 2);
  return hp;
}

Error ParseError(std::string_view raw, const Error& cause) { return Wrapf(cause, "parse {}", Quote(raw)); }

}  // namespace

// The fragment is cut off first, so a '?' inside it does not start a query. Errors of the first
// stage quote the text without the fragment; a bad fragment quotes the whole input. An empty
// fragment leaves no trace in the result.
Result<URL> Parse(std::string_view raw) {
  const auto [u, frag, hasFrag] = Cut(raw, "#");
  auto url = ParseWithoutFragment(u);
  if (!url) return Unexpected(ParseError(u, url.error()));
  if (frag.empty()) return url;
  if (Error e = SetFragment(*url, frag); !e.ok()) return Unexpected(ParseError(raw, e));
  return url;
}

// A ':' within the name is escaped, so the bare colon written here is the one that separates the
// password.
std::string Userinfo::String() const {
  std::string s = Escape(username, Mode::kUserPassword);
  if (passwordSet) {
    s += ':';
    s += Escape(password, Mode::kUserPassword);
  }
  return s;
}

// RawPath counts only while it still decodes to Path. Code that changes Path alone therefore gets
// the new path escaped by default, not the stale spelling.
std::string URL::EscapedPath() const {
  if (!RawPath.empty() && ValidEncoded(RawPath, Mode::kPath)) {
    auto p = Unescape(RawPath, Mode::kPath);
    if (p && *p == Path) return RawPath;
  }
  // Escape would turn the star into "%2A".
  if (Path == "*") return "*";
  return Escape(Path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && ValidEncoded(RawFragment, Mode::kFragment)) {
    auto f = Unescape(RawFragment, Mode::kFragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return Escape(Fragment, Mode::kFragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf += ':';
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        // With a scheme but no host, path or user, the slashes are left out and the result is just
        // "http:".
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) {
          buf += User->String();
          buf += '@';
        }
        // The '%' before an IPv6 zone is stored decoded and becomes "%25" again here, so ParseHost
        // can read the result.
        if (!Host.empty()) buf += Escape(Host, Mode::kHost);
      }
    }
    const std::string path = EscapedPath();
    // Host "h" with path "a" must give "h/a"; without the slash the path would run into the host.
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf += '/';
    if (buf.empty()) {
      // A first segment with a colon would read as a scheme.
      if (Contains(Cut(path, "/").before, ":")) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf += '?';
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

// The password is replaced in a copy, so this URL keeps its own. A password that is set but empty
// is masked too.
std::string URL::Redacted() const {
  if (!User || !User->passwordSet) return String();
  URL copy = *this;
  copy.User->password = "xxxxx";
  return copy.String();
}

std::string URL::Hostname() const { return std::string(SplitHostPort(Host).host); }
std::string URL::Port() const { return std::string(SplitHostPort(Host).port); }
// The error from ParseQuery is dropped: malformed pairs are simply missing from the result.
Values URL::Query() const { return ParseQuery(RawQuery).values; }

// An opaque part starting with "//" gets its scheme back, and an empty path becomes "/". The
// fragment is left out.
std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) {
    result += '?';
    result += RawQuery;
  }
  return result;
}

// A missing key and an empty first value both give ""; Has tells them apart.
std::string Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

// For a missing key this refers to one shared empty vector, static so that the reference stays
// valid. For a found key it points into map_, and Del of that key leaves it dangling.
const std::vector<std::string>& Values::All(std::string_view key) const {
  static const std::vector<std::string> none;
  auto it = map_.find(key);
  return it == map_.end() ? none : it->second;
}

// Replaces all earlier values of the key with this one, whereas Add appends and keeps them.
void Values::Set(std::string_view key, std::string value) {
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.assign(1, std::move(value));
}

void Values::Add(std::string_view key, std::string value) {
  auto it = map_.find(key);
  if (it == map_.end()) it = map_.emplace(std::string(key), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

void Values::Del(std::string_view key) {
  if (auto it = map_.find(key); it != map_.end()) map_.erase(it);
}

bool Values::Has(std::string_view key) const { return map_.find(key) != map_.end(); }

// Writes a pair for each value, in the order added: key a with 1 and 2 gives "a=1&a=2". A key with
// no values writes nothing.
std::string Values::Encode() const {
  std::string buf;
  for (const auto& [k, vs] : map_) {
    const std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!buf.empty()) buf += '&';
      buf += key;
      buf += '=';
      buf += QueryEscape(v);
    }
  }
  return buf;
}

// A bad pair is skipped and parsing goes on: "a=1&b=%zz&c=3" yields a and c, plus an error for the
// "%zz". Callers may get values and an error together.
ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  auto note = [&](Error e) {
    // Keeps the first error; later escape errors do not replace it.
    if (out.err.ok()) out.err = std::move(e);
  };
  while (!query.empty()) {
    const auto cut = Cut(query, "&");
    std::string_view pair = cut.before;
    query = cut.after;
    if (Contains(pair, ";")) {
      // Go reports this even over an earlier escape error.
      out.err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    // "a" and "a=" both store an empty value, since hasValue is not consulted.
    const auto [k, v, hasValue] = Cut(pair, "=");
    auto key = QueryUnescape(k);
    if (!key) {
      note(key.error());
      continue;
    }
    auto value = QueryUnescape(v);
    if (!value) {
      note(value.error());
      continue;
    }
    out.values.Add(*key, std::move(*value));
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
// Meant for one segment: "a/b" becomes "a%2Fb" and a space "%20". PathUnescape leaves '+' alone,
// while QueryUnescape turns it into a space, so the two pairs are not interchangeable.
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace tulvo::rt::url
