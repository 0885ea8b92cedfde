// URLs as Go's net/url parses, prints and escapes them. Endpoint URIs such as
// "fs:///home/u/dir" or "s3://key:secret@host:9000/bucket?secure=false" rely
// on the exact same splitting into parts.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace tulvo::rt::url {

// Query parameters: every key holds its values in insertion order; keys are
// kept sorted, which is the order Encode writes.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  // All values of key (empty when absent).
  const std::vector<std::string>& All(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  bool Empty() const { return map_.empty(); }
  // "a=1&b=x+y", keys sorted, values escaped with QueryEscape.
  std::string Encode() const;

  const Map& Items() const { return map_; }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  friend bool operator==(const Values&, const Values&) = default;

 private:
  Map map_;
};

// Parses "a=1&b=2". Malformed pairs are skipped; err holds the first problem
// ("invalid semicolon separator in query" or a bad escape).
struct ParsedQuery {
  Values values;
  Error err;
};
ParsedQuery ParseQuery(std::string_view query);

struct Userinfo {
  std::string username;
  std::string password;
  bool passwordSet = false;
  // "user" or "user:password", escaped.
  std::string String() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

struct URL {
  std::string Scheme;
  std::string Opaque;  // encoded opaque data, as in "mailto:a@b"
  std::optional<Userinfo> User;
  std::string Host;  // host or host:port
  std::string Path;  // decoded
  std::string RawPath;  // encoded path hint, set only when Path's default escaping differs
  bool OmitHost = false;  // "scheme:/path": no "//" when printed
  bool ForceQuery = false;  // a trailing "?" with an empty query
  std::string RawQuery;  // encoded, without "?"
  std::string Fragment;  // decoded, without "#"
  std::string RawFragment;  // encoded fragment hint, like RawPath

  // Reassembled as Go does: "scheme://user:pass@host/path?query#fragment".
  std::string String() const;
  // String() with the password replaced by "xxxxx".
  std::string Redacted() const;
  // The host without port or IPv6 brackets, and the port ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  Values Query() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The path?query sent in an HTTP request line.
  std::string RequestURI() const;
  bool IsAbs() const { return !Scheme.empty(); }

  friend bool operator==(const URL&, const URL&) = default;
};

// Errors read `parse "x": <reason>`, e.g. `parse ":x": missing protocol
// scheme`, `parse "a:b/c": first path segment in URL cannot contain colon`
// (for relative references), `parse "s3://h:x": invalid port ":x" after host`,
// `parse "%zz": invalid URL escape "%zz"`.
Result<URL> Parse(std::string_view raw);

// Escaping for a query component (space as "+") and for a path segment
// (space as "%20", "/" escaped).
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace tulvo::rt::url
