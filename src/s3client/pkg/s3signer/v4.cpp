#include <time.h>

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "rt/header.h"
#include "rt/text.h"
#include "s3client/pkg/s3signer/digest.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/pkg/s3utils/utils.h"

namespace tulvo::s3client::s3signer {
namespace {

struct tm UTC(rt::Time t) {
  time_t s = static_cast<time_t>(rt::Unix(t));
  struct tm tm {};
  gmtime_r(&s, &tm);
  return tm;
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space; a bad escape fails the component.
bool FormUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

using Form = std::map<std::string, std::vector<std::string>>;

Form ParseForm(std::string_view raw) {
  Form f;
  while (!raw.empty()) {
    size_t end = raw.find_first_of("&;");
    std::string_view pair = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    if (pair.empty()) continue;
    auto cut = rt::Cut(pair, "=");
    std::string k, v;
    if (!FormUnescape(cut.before, k) || !FormUnescape(cut.after, v)) continue;
    f[k].push_back(std::move(v));
  }
  return f;
}

// Sorted as the signature standard sorts: by encoded name, then by encoded
// value; unsorted keeps the order of each key's values.
std::string EncodeForm(const Form& f, bool sorted) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, vs] : f)
    for (const auto& v : vs) pairs.emplace_back(QueryEscape(k), QueryEscape(v));
  if (sorted) std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

std::string PlusTo20(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '+') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

// A compliant server trims values and collapses inner runs of spaces before
// it signs, so the client must sign them alike.
std::string TrimAll(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

struct HeaderLine {
  std::string name;
  std::vector<std::string> values;
};

std::vector<HeaderLine> SignedHeaderLines(const http::Request& req, const HeaderSet& ignored) {
  std::vector<HeaderLine> lines;
  for (const auto& [k, vs] : req.Header) {
    std::string canon = rt::CanonicalHeaderKey(k);
    if (ignored.contains(canon)) continue;
    std::string lower = rt::ToLower(k);
    if (lower == "host") continue;  // always from the request's host
    lines.push_back({lower, vs});
  }
  lines.push_back({"host", {GetHostAddr(req)}});
  std::sort(lines.begin(), lines.end(), [](const HeaderLine& a, const HeaderLine& b) { return a.name < b.name; });
  return lines;
}

}  // namespace

const HeaderSet& V4IgnoredHeaders() {
  static const HeaderSet s{"Authorization", "Content-Type", "Content-Length", "User-Agent"};
  return s;
}

const HeaderSet& IgnoredStreamingHeaders() {
  static const HeaderSet s{"Authorization", "User-Agent", "Content-Type"};
  return s;
}

std::string FormatAmzDate(rt::Time t) {
  auto tm = UTC(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string FormatYYYYMMDD(rt::Time t) {
  auto tm = UTC(t);
  return fmt::format("{:04}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string FormatHTTPDate(rt::Time t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto tm = UTC(t);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string GetScope(std::string_view location, rt::Time t) {
  return FormatYYYYMMDD(t) + "/" + std::string(location) + "/s3/aws4_request";
}

std::string GetCredential(std::string_view accessKey, std::string_view location, rt::Time t) {
  return std::string(accessKey) + "/" + GetScope(location, t);
}

std::string GetSigningKey(std::string_view secret, std::string_view location, rt::Time t) {
  std::string date = SumHMAC("AWS4" + std::string(secret), FormatYYYYMMDD(t));
  std::string region = SumHMAC(date, location);
  std::string service = SumHMAC(region, "s3");
  return SumHMAC(service, "aws4_request");
}

std::string GetSignature(std::string_view signingKey, std::string_view stringToSign) {
  return HexEncode(SumHMAC(signingKey, stringToSign));
}

std::string GetHostAddr(const http::Request& req) { return req.Host.empty() ? req.URL.Host : req.Host; }

std::string GetHashedPayload(const http::Request& req) {
  std::string h = req.Header.Get("X-Amz-Content-Sha256");
  return h.empty() ? std::string(kUnsignedPayload) : h;
}

std::string GetCanonicalHeaders(const http::Request& req, const HeaderSet& ignored) {
  std::string out;
  for (const auto& line : SignedHeaderLines(req, ignored)) {
    out += line.name;
    out += ':';
    for (size_t i = 0; i < line.values.size(); ++i) {
      if (i) out += ',';
      out += TrimAll(line.values[i]);
    }
    out += '\n';
  }
  return out;
}

std::string GetSignedHeaders(const http::Request& req, const HeaderSet& ignored) {
  std::string out;
  for (const auto& line : SignedHeaderLines(req, ignored)) {
    if (!out.empty()) out += ';';
    out += line.name;
  }
  return out;
}

std::string CanonicalQuery(std::string_view rawQuery) { return PlusTo20(EncodeForm(ParseForm(rawQuery), true)); }

std::string GetCanonicalRequest(http::Request& req, const HeaderSet& ignored, std::string_view hashedPayload) {
  req.URL.RawQuery = CanonicalQuery(req.URL.RawQuery);
  std::string path = s3utils::EncodePath(req.URL.Path);
  if (path.empty()) path = "/";
  return req.Method + "\n" + path + "\n" + req.URL.RawQuery + "\n" + GetCanonicalHeaders(req, ignored) + "\n" +
         GetSignedHeaders(req, ignored) + "\n" + std::string(hashedPayload);
}

std::string GetStringToSignV4(rt::Time t, std::string_view location, std::string_view canonicalRequest) {
  return std::string(kSignV4Algorithm) + "\n" + FormatAmzDate(t) + "\n" + GetScope(location, t) + "\n" +
         HexEncode(Sum256(canonicalRequest));
}

http::Request& SignV4(http::Request& req, std::string_view accessKey, std::string_view secretKey,
                      std::string_view sessionToken, std::string_view location, rt::Time now) {
  if (accessKey.empty() || secretKey.empty()) return req;
  req.Header.Set("X-Amz-Date", FormatAmzDate(now));
  if (!sessionToken.empty()) req.Header.Set("X-Amz-Security-Token", std::string(sessionToken));
  std::string canonical = GetCanonicalRequest(req, V4IgnoredHeaders(), GetHashedPayload(req));
  std::string sts = GetStringToSignV4(now, location, canonical);
  std::string signature = GetSignature(GetSigningKey(secretKey, location, now), sts);
  req.Header.Set("Authorization", fmt::format("{} Credential={}, SignedHeaders={}, Signature={}", kSignV4Algorithm,
                                              GetCredential(accessKey, location, now),
                                              GetSignedHeaders(req, V4IgnoredHeaders()), signature));
  return req;
}

http::Request& PreSignV4(http::Request& req, std::string_view accessKey, std::string_view secretKey,
                         std::string_view sessionToken, std::string_view location, int64_t expires, rt::Time now) {
  if (accessKey.empty() || secretKey.empty()) return req;
  std::string credential = GetCredential(accessKey, location, now);
  std::string signedHeaders = GetSignedHeaders(req, V4IgnoredHeaders());
  Form q = ParseForm(req.URL.RawQuery);
  q["X-Amz-Algorithm"] = {std::string(kSignV4Algorithm)};
  q["X-Amz-Date"] = {FormatAmzDate(now)};
  q["X-Amz-Expires"] = {std::to_string(expires)};
  q["X-Amz-SignedHeaders"] = {signedHeaders};
  q["X-Amz-Credential"] = {credential};
  if (!sessionToken.empty()) q["X-Amz-Security-Token"] = {std::string(sessionToken)};
  req.URL.RawQuery = EncodeForm(q, true);
  std::string canonical = GetCanonicalRequest(req, V4IgnoredHeaders(), GetHashedPayload(req));
  std::string sts = GetStringToSignV4(now, location, canonical);
  std::string signature = GetSignature(GetSigningKey(secretKey, location, now), sts);
  req.URL.RawQuery += "&X-Amz-Signature=" + signature;
  return req;
}

std::string PostPresignSignatureV4(std::string_view policyBase64, rt::Time t, std::string_view secretKey,
                                   std::string_view location) {
  return GetSignature(GetSigningKey(secretKey, location, t), policyBase64);
}

namespace detail {
// Shared with the V2 signer: the decoded query as form data.
std::map<std::string, std::vector<std::string>> ParseFormQuery(std::string_view raw) { return ParseForm(raw); }
std::string EncodeFormQuery(const std::map<std::string, std::vector<std::string>>& f) { return EncodeForm(f, false); }
}  // namespace detail

}  // namespace tulvo::s3client::s3signer
