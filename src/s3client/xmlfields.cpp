#include "s3client/xmlfields.h"

#include <charconv>
#include <limits>
#include <string>

#include "rt/text.h"
#include "s3client/utils.h"

namespace tulvo::s3client {

pugi::xml_node xmlChild(pugi::xml_node n, std::string_view localName) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && xmlLocalName(c) == localName) return c;
  return {};
}

std::vector<pugi::xml_node> xmlChildren(pugi::xml_node n, std::string_view localName) {
  std::vector<pugi::xml_node> out;
  for (auto c : n.children())
    if (c.type() == pugi::node_element && xmlLocalName(c) == localName) out.push_back(c);
  return out;
}

rt::Error xmlInt64(pugi::xml_node parent, std::string_view localName, int64_t* out) {
  auto c = xmlChild(parent, localName);
  if (!c) return {};
  std::string s = rt::TrimSpace(c.text().get());
  if (s.empty()) {
    *out = 0;
    return {};
  }
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;  // strconv accepts a leading sign of either kind
  auto r = std::from_chars(b, e, v);
  if (r.ec == std::errc::result_out_of_range) {
    return rt::Errorf("strconv.ParseInt: parsing {}: value out of range", rt::Quote(s));
  }
  if (r.ec != std::errc() || r.ptr != e || b == e) {
    return rt::Errorf("strconv.ParseInt: parsing {}: invalid syntax", rt::Quote(s));
  }
  *out = v;
  return {};
}

rt::Error xmlInt(pugi::xml_node parent, std::string_view localName, int* out) {
  int64_t v = *out;
  if (auto e = xmlInt64(parent, localName, &v); !e.ok()) return e;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return rt::Errorf("strconv.ParseInt: parsing {}: value out of range", rt::Quote(std::to_string(v)));
  }
  *out = static_cast<int>(v);
  return {};
}

rt::Error xmlBool(pugi::xml_node parent, std::string_view localName, bool* out) {
  auto c = xmlChild(parent, localName);
  if (!c) return {};
  std::string s = rt::TrimSpace(c.text().get());
  if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return {};
  }
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return {};
  }
  return rt::Errorf("strconv.ParseBool: parsing {}: invalid syntax", rt::Quote(s));
}

rt::Error xmlTime(pugi::xml_node parent, std::string_view localName, rt::Time* out) {
  auto c = xmlChild(parent, localName);
  if (!c) return {};
  std::string s = c.text().get();
  auto t = rt::ParseRFC3339(s);
  if (!t) return rt::Errorf("parsing time {}: not an RFC 3339 time", rt::Quote(s));
  *out = *t;
  return {};
}

}  // namespace tulvo::s3client
