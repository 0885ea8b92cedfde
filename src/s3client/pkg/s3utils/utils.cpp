#include "s3client/pkg/s3utils/utils.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>

#include "rt/text.h"

namespace tulvo::s3client::s3utils {
namespace {

constexpr std::string_view kAmazonDomain = ".amazonaws.com";
constexpr std::string_view kAmazonChinaDomain = ".amazonaws.com.cn";
constexpr std::string_view kGovCloudHost = "s3-us-gov-west-1.amazonaws.com";
constexpr std::array<std::string_view, 2> kFIPSGovCloudHosts = {
    "s3-fips-us-gov-west-1.amazonaws.com", "s3-fips.dualstack.us-gov-west-1.amazonaws.com"};
constexpr std::array<std::string_view, 8> kFIPSHosts = {
    "s3-fips.us-east-1.amazonaws.com", "s3-fips.dualstack.us-east-1.amazonaws.com",
    "s3-fips.us-east-2.amazonaws.com", "s3-fips.dualstack.us-east-2.amazonaws.com",
    "s3-fips.us-west-1.amazonaws.com", "s3-fips.dualstack.us-west-1.amazonaws.com",
    "s3-fips.us-west-2.amazonaws.com", "s3-fips.dualstack.us-west-2.amazonaws.com"};

bool Empty(const rt::url::URL& u) { return u == rt::url::URL{}; }

// The text between prefix and suffix when host has both and it is not empty.
std::string Between(std::string_view host, std::string_view prefix, std::string_view suffix) {
  if (host.size() <= prefix.size() + suffix.size()) return {};
  if (!rt::HasPrefix(host, prefix) || !rt::HasSuffix(host, suffix)) return {};
  return std::string(host.substr(prefix.size(), host.size() - prefix.size() - suffix.size()));
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ^(\d+\.){3}\d+$
bool IPLike(std::string_view s) {
  auto parts = rt::Split(s, ".");
  if (parts.size() != 4) return false;
  for (const auto& p : parts)
    if (!AllDigits(p)) return false;
  return true;
}

bool BucketChar(char c, bool strict, bool edge) {
  bool lowerOrDigit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  if (strict) return lowerOrDigit || (!edge && (c == '.' || c == '-'));
  bool alnum = lowerOrDigit || (c >= 'A' && c <= 'Z');
  return alnum || (!edge && (c == '.' || c == '-' || c == '_' || c == ':'));
}

bool MatchesBucketPattern(std::string_view name, bool strict) {
  if (name.size() < 3 || name.size() > 63) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    bool edge = i == 0 || i + 1 == name.size();
    if (!BucketChar(name[i], strict, edge)) return false;
  }
  return true;
}

rt::Error CheckBucketNameCommon(std::string_view name, bool strict) {
  if (rt::TrimSpace(name).empty()) return rt::Error::New("Bucket name cannot be empty");
  if (name.size() < 3) return rt::Error::New("Bucket name cannot be smaller than 3 characters");
  if (name.size() > 63) return rt::Error::New("Bucket name cannot be greater than 63 characters");
  if (IPLike(name)) return rt::Error::New("Bucket name cannot be an ip address");
  if (rt::Contains(name, "..") || !MatchesBucketPattern(name, strict)) {
    return rt::Error::New("Bucket name contains invalid characters");
  }
  return {};
}

}  // namespace

bool IsValidDomain(std::string_view raw) {
  std::string host = rt::TrimSpace(raw);
  if (host.empty() || host.size() > 255) return false;
  auto edge = [](char c) { return c == '-' || c == '_' || c == '.'; };
  if (edge(host.front()) || edge(host.back())) return false;
  constexpr std::string_view kBad = "`~!@#$%^&*()+={}[]|\\\"';:><?/";
  return host.find_first_of(kBad) == std::string::npos;
}

bool IsValidIP(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool IsAmazonEndpoint(const rt::url::URL& u) {
  if (u.Host == kAmazonS3External1Host || u.Host == kAmazonS3Host) return true;
  return !GetRegionFromURL(u).empty();
}

bool IsAmazonGovCloudEndpoint(const rt::url::URL& u) {
  if (Empty(u)) return false;
  return u.Host == kGovCloudHost || IsAmazonFIPSGovCloudEndpoint(u);
}

bool IsAmazonFIPSGovCloudEndpoint(const rt::url::URL& u) {
  if (Empty(u)) return false;
  for (auto h : kFIPSGovCloudHosts)
    if (u.Host == h) return true;
  return false;
}

bool IsAmazonFIPSUSEastWestEndpoint(const rt::url::URL& u) {
  if (Empty(u)) return false;
  for (auto h : kFIPSHosts)
    if (u.Host == h) return true;
  return false;
}

bool IsAmazonFIPSEndpoint(const rt::url::URL& u) {
  return IsAmazonFIPSUSEastWestEndpoint(u) || IsAmazonFIPSGovCloudEndpoint(u);
}

bool IsGoogleEndpoint(const rt::url::URL& u) {
  if (Empty(u)) return false;
  return u.Host == kGoogleStorageHost;
}

bool IsVirtualHostSupported(const rt::url::URL& u, std::string_view bucket) {
  if (Empty(u)) return false;
  // Wildcard certificates cover one label only.
  if (u.Scheme == "https" && rt::Contains(bucket, ".")) return false;
  return IsAmazonEndpoint(u) || IsGoogleEndpoint(u);
}

std::string GetRegionFromURL(const rt::url::URL& u) {
  if (Empty(u) || u.Host == kAmazonS3External1Host) return {};
  if (IsAmazonGovCloudEndpoint(u)) return "us-gov-west-1";
  const std::string& h = u.Host;
  if (auto r = Between(h, "s3.dualstack.", kAmazonDomain); !r.empty()) return r;
  if (auto r = Between(h, "s3-", kAmazonDomain); !r.empty()) return r;
  if (auto r = Between(h, "s3.", kAmazonChinaDomain); !r.empty() && rt::HasPrefix(r, "cn")) return r;
  if (auto r = Between(h, "s3.", kAmazonDomain); !r.empty()) return r;
  return {};
}

std::string EncodePath(std::string_view path) {
  bool plain = !path.empty();
  for (unsigned char c : path)
    if (!(Unreserved(c) || c == '/')) plain = false;
  if (plain) return std::string(path);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() * 3);
  std::string_view rest = path;
  while (!rest.empty()) {
    auto [rune, size] = rt::DecodeRune(rest);
    if (rune < 0x80 && size == 1 && (Unreserved(static_cast<unsigned char>(rune)) || rune == '/')) {
      out += static_cast<char>(rune);
    } else {
      std::string bytes;
      if (rune == rt::kRuneError && size == 1) {
        bytes = "\xEF\xBF\xBD";
      } else {
        bytes.assign(rest.substr(0, size));
      }
      for (unsigned char b : bytes) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
    rest.remove_prefix(size);
  }
  return out;
}

std::string QueryEncode(const rt::url::Values& v) {
  auto enc = [](std::string_view s) {
    std::string e = EncodePath(s), out;
    for (char c : e) {
      if (c == '/') {
        out += "%2F";
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [name, values] : v) {
    std::string k = enc(name);
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += enc(value);
    }
  }
  return out;
}

rt::Error CheckValidBucketName(std::string_view name) { return CheckBucketNameCommon(name, false); }
rt::Error CheckValidBucketNameStrict(std::string_view name) { return CheckBucketNameCommon(name, true); }

rt::Error CheckValidObjectNamePrefix(std::string_view name) {
  if (name.size() > 1024) return rt::Error::New("Object name cannot be greater than 1024 characters");
  if (!rt::ValidUTF8(name)) return rt::Error::New("Object name with non UTF-8 strings are not supported");
  return {};
}

rt::Error CheckValidObjectName(std::string_view name) {
  if (rt::TrimSpace(name).empty()) return rt::Error::New("Object name cannot be empty");
  return CheckValidObjectNamePrefix(name);
}

}  // namespace tulvo::s3client::s3utils
