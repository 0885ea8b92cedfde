#include "common/sync/model/endpoint.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "rt/path.h"
#include "rt/text.h"

namespace tulvo::model {

void to_json(nlohmann::ordered_json& j, const EndpointInfo& i) {
  j = nlohmann::ordered_json::object();
  j["URI"] = i.URI;
  j["RequiresNormalization"] = i.RequiresNormalization;
  j["RequiresFoldersRescan"] = i.RequiresFoldersRescan;
  j["IsAsynchronous"] = i.IsAsynchronous;
  j["EchoTime"] = i.EchoTime.count();
  j["Ignores"] = i.Ignores.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(i.Ignores);
}

void from_json(const nlohmann::ordered_json& j, EndpointInfo& i) {
  i = EndpointInfo{};
  if (!j.is_object()) return;
  if (auto it = j.find("URI"); it != j.end() && it->is_string()) i.URI = it->get<std::string>();
  if (auto it = j.find("RequiresNormalization"); it != j.end() && it->is_boolean()) i.RequiresNormalization = it->get<bool>();
  if (auto it = j.find("RequiresFoldersRescan"); it != j.end() && it->is_boolean()) i.RequiresFoldersRescan = it->get<bool>();
  if (auto it = j.find("IsAsynchronous"); it != j.end() && it->is_boolean()) i.IsAsynchronous = it->get<bool>();
  if (auto it = j.find("EchoTime"); it != j.end() && it->is_number_integer()) i.EchoTime = rt::Duration(it->get<int64_t>());
  if (auto it = j.find("Ignores"); it != j.end() && it->is_array()) {
    for (auto& v : *it)
      if (v.is_string()) i.Ignores.push_back(v.get<std::string>());
  }
}

void to_json(nlohmann::ordered_json& j, const EndpointRootStat& s) {
  j = nlohmann::ordered_json::object();
  j["HasChildrenInfo"] = s.HasChildrenInfo;
  j["HasSizeInfo"] = s.HasSizeInfo;
  j["Size"] = s.Size;
  j["Folders"] = s.Folders;
  j["Files"] = s.Files;
}

void from_json(const nlohmann::ordered_json& j, EndpointRootStat& s) {
  s = EndpointRootStat{};
  if (!j.is_object()) return;
  auto b = [&](const char* k, bool& out) {
    if (auto it = j.find(k); it != j.end() && it->is_boolean()) out = it->get<bool>();
  };
  auto n = [&](const char* k, int64_t& out) {
    if (auto it = j.find(k); it != j.end() && it->is_number()) out = it->get<int64_t>();
  };
  b("HasChildrenInfo", s.HasChildrenInfo);
  b("HasSizeInfo", s.HasSizeInfo);
  n("Size", s.Size);
  n("Folders", s.Folders);
  n("Files", s.Files);
}

rt::Error NewConfigError(const rt::Error& err) {
  if (err.ok()) return {};
  return rt::Error::WithPayload(err.Message(), ConfigError{err}, err);
}

bool HasConfigError(const rt::Error& err) { return err.As<ConfigError>() != nullptr; }

bool Ignores(Endpoint& endpoint, const std::string& name) {
  std::string base = rt::path::Base(name);
  for (const auto& ig : endpoint.GetEndpointInfo().Ignores) {
    if (ig == base) return true;
  }
  return false;
}

const std::vector<std::string>& DefaultIgnores() {
  static const std::vector<std::string> d = {
      "**/$buckets.json", "**/$multiparts-session.json", "**/.DS_Store", "**/.s3store.sys", "**/.s3store.sys/**",
  };
  return d;
}

namespace {

// Length of the UTF-8 sequence starting at s[0] (1 for a stray byte).
size_t RuneLen(std::string_view s) {
  const auto c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  if (n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Code point of the sequence at s[0] (its byte value for a stray byte).
char32_t Rune(std::string_view s, size_t n) {
  const auto c = static_cast<unsigned char>(s[0]);
  if (n == 1) return c;
  char32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) r = (r << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return r;
}

// Index of the "]" ending the class whose "[" is at p[0], npos when none.
size_t ClassEnd(std::string_view p) {
  size_t k = 1;
  if (k < p.size() && p[k] == '!') ++k;
  if (k < p.size() && p[k] == ']') return std::string_view::npos;  // empty class
  for (; k < p.size(); ++k) {
    if (p[k] == '\\') {
      ++k;
    } else if (p[k] == ']') {
      return k;
    }
  }
  return std::string_view::npos;
}

// Index of the "}" closing the group whose "{" is at p[0], npos when none.
size_t GroupEnd(std::string_view p) {
  int depth = 0;
  for (size_t k = 0; k < p.size(); ++k) {
    if (p[k] == '\\') {
      ++k;
    } else if (p[k] == '[') {
      size_t e = ClassEnd(p.substr(k));
      if (e == std::string_view::npos) return e;
      k += e;
    } else if (p[k] == '{') {
      ++depth;
    } else if (p[k] == '}' && --depth == 0) {
      return k;
    }
  }
  return std::string_view::npos;
}

// Whether rune r is in the class body (between "[" and "]", "!" removed).
bool InClass(std::string_view body, char32_t r) {
  size_t k = 0;
  while (k < body.size()) {
    if (body[k] == '\\' && k + 1 < body.size()) ++k;
    size_t n = RuneLen(body.substr(k));
    char32_t lo = Rune(body.substr(k), n);
    k += n;
    char32_t hi = lo;
    if (k + 1 < body.size() && body[k] == '-') {
      ++k;
      if (body[k] == '\\' && k + 1 < body.size()) ++k;
      size_t m = RuneLen(body.substr(k));
      hi = Rune(body.substr(k), m);
      k += m;
    }
    if (lo <= r && r <= hi) return true;
  }
  return false;
}

}  // namespace

rt::Error ValidateGlob(std::string_view p) {
  if (p.empty()) return rt::Error::New("empty pattern");
  for (size_t k = 0; k < p.size(); ++k) {
    switch (p[k]) {
      case '\\':
        if (k + 1 == p.size()) return rt::Errorf("pattern {} ends with an escape", rt::Quote(p));
        ++k;
        break;
      case '[': {
        size_t e = ClassEnd(p.substr(k));
        if (e == std::string_view::npos) return rt::Errorf("unclosed or empty character class in {}", rt::Quote(p));
        k += e;
        break;
      }
      case '{':
        if (GroupEnd(p.substr(k)) == std::string_view::npos) {
          return rt::Errorf("unclosed alternatives in {}", rt::Quote(p));
        }
        break;  // the alternatives inside are checked as the scan goes on
      default:
        break;
    }
  }
  return {};
}

namespace {

// What one match has learnt. A star retries the rest at every place and
// an alternative the rest after its group, so without it patterns such as
// "*a*a*a*a*b", a run of stars or stars inside nested groups took
// exponential time. Each alternative's text (the alternative followed by
// the rest of its pattern) is kept once, by content, and numbered (0 is the
// pattern itself); failed places are (text, pattern suffix, path suffix)
// lengths. A star that failed at one place fails at every later place it
// could reach from there.
struct GlobState {
  std::deque<std::string> texts;  // texts[i] is number i + 1
  std::map<std::string, size_t, std::less<>> numbers;
  std::set<std::tuple<size_t, size_t, size_t>> failed;
};

bool Match(size_t text, std::string_view p, std::string_view s, GlobState& st);

bool MatchStar(size_t text, std::string_view p, std::string_view s, GlobState& st) {
  // A run of two or more stars is one "**".
  const size_t run = std::min(p.find_first_not_of('*'), p.size());
  const bool crosses = run > 1;
  const std::string_view rest = p.substr(run);
  // Where the rest starts with a plain byte, only the places that hold it
  // can match (patterns like "**/name" against long paths).
  const bool plain = !rest.empty() && std::string_view("*?[{\\").find(rest[0]) == std::string_view::npos;
  // A single star goes up to the first separator, and may stop on it.
  const size_t last = crosses ? s.size() : std::min(s.find(GlobSeparator), s.size());
  std::vector<size_t> tried;
  for (size_t k = plain ? s.find(rest[0]) : 0; k != std::string_view::npos && k <= last;
       k = plain ? s.find(rest[0], k + 1) : k + 1) {
    if (st.failed.contains({text, p.size(), s.size() - k})) break;
    if (Match(text, rest, s.substr(k), st)) return true;
    tried.push_back(s.size() - k);
  }
  for (size_t n : tried) st.failed.insert({text, p.size(), n});
  return false;
}

bool Match(size_t text, std::string_view p, std::string_view s, GlobState& st) {
  while (!p.empty()) {
    switch (p[0]) {
      case '*':
        return MatchStar(text, p, s, st);
      case '?': {
        if (s.empty() || s[0] == GlobSeparator) return false;
        p.remove_prefix(1);
        s.remove_prefix(RuneLen(s));
        continue;
      }
      case '[': {
        size_t e = ClassEnd(p);
        if (e == std::string_view::npos) break;  // no class: a literal "["
        if (s.empty() || s[0] == GlobSeparator) return false;
        bool negated = p[1] == '!';
        std::string_view body = p.substr(negated ? 2 : 1, e - (negated ? 2 : 1));
        size_t n = RuneLen(s);
        if (InClass(body, Rune(s, n)) == negated) return false;
        p.remove_prefix(e + 1);
        s.remove_prefix(n);
        continue;
      }
      case '{': {
        size_t e = GroupEnd(p);
        if (e == std::string_view::npos) break;  // no group: a literal "{"
        if (st.failed.contains({text, p.size(), s.size()})) return false;
        std::string_view rest = p.substr(e + 1);
        // Top-level alternatives, each tried with the rest of the pattern.
        size_t start = 1;
        int depth = 0;
        for (size_t k = 1; k <= e; ++k) {
          if (p[k] == '\\') {
            ++k;
            continue;
          }
          if (p[k] == '[') {
            size_t ce = ClassEnd(p.substr(k));
            if (ce != std::string_view::npos) k += ce;
            continue;
          }
          if (p[k] == '{') ++depth;
          if (p[k] == '}' && depth-- > 0) continue;
          if ((p[k] == ',' && depth == 0) || k == e) {
            std::string alt(p.substr(start, k - start));
            alt.append(rest);
            auto [it, added] = st.numbers.try_emplace(std::move(alt), st.texts.size() + 1);
            if (added) st.texts.push_back(it->first);
            if (Match(it->second, st.texts[it->second - 1], s, st)) return true;
            start = k + 1;
          }
        }
        st.failed.insert({text, p.size(), s.size()});
        return false;
      }
      case '\\':
        if (p.size() > 1) p.remove_prefix(1);
        break;
      default:
        break;
    }
    if (s.empty() || p[0] != s[0]) return false;
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

}  // namespace

bool GlobMatch(std::string_view p, std::string_view s) {
  GlobState st;
  return Match(0, p, s, st);
}

bool IsIgnoredFile(const std::string& path, const std::vector<std::string>& ignores) {
  size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  std::string p = "/" + path.substr(i);
  for (const auto& g : DefaultIgnores())
    if (GlobMatch(g, p)) return true;
  for (const auto& g : ignores)
    if (GlobMatch(g, p)) return true;
  return false;
}

bool NodeRequiresChecksum(const ::tree::Node& node) {
  if (node.type() != ::tree::LEAF) return false;
  const std::string& e = node.etag();
  return e.empty() || e == "00000000000000000000000000000000-1" || e.find('-') != std::string::npos;
}

bool IsFolderHiddenFile(const std::string& name) { return rt::path::Base(name) == ".dovra"; }

log::Field ZapEndpoint(std::string key, Endpoint& endpoint) { return log::String(std::move(key), endpoint.GetEndpointInfo().URI); }

std::string StringContentToETag(std::string_view content) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(content.data(), content.size(), md, &len, EVP_md5(), nullptr);
  return rt::LowerHex({reinterpret_cast<const char*>(md), len});
}

}  // namespace tulvo::model
