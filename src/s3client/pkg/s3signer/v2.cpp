#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "rt/text.h"
#include "s3client/pkg/s3signer/digest.h"
#include "s3client/pkg/s3signer/signer.h"
#include "s3client/pkg/s3utils/utils.h"

namespace tulvo::s3client::s3signer {
namespace detail {
std::map<std::string, std::vector<std::string>> ParseFormQuery(std::string_view raw);
}

namespace {

// Sub-resources that enter the canonical resource, in byte order.
constexpr std::array<std::string_view, 27> kResourceList = {
    "acl", "cors", "delete", "lifecycle", "location", "logging", "notification", "partNumber", "policy",
    "requestPayment", "response-cache-control", "response-content-disposition", "response-content-encoding",
    "response-content-language", "response-content-type", "response-expires", "restore", "select", "select-type",
    "tagging", "torrent", "uploadId", "uploads", "versionId", "versioning", "versions", "website"};

std::string EncodeURL2Path(const http::Request& req, bool virtualHost) {
  std::string host = req.Host.empty() ? req.URL.Host : req.Host;
  std::string path;
  if (virtualHost && rt::Contains(host, ".")) {
    path = "/" + host.substr(0, host.find('.')) + req.URL.Path;
  } else {
    path = req.URL.Path;
  }
  return s3utils::EncodePath(path);
}

void WriteCanonicalizedHeaders(std::string& buf, const http::Request& req) {
  std::vector<std::pair<std::string, const std::vector<std::string>*>> amz;
  for (const auto& [k, vs] : req.Header) {
    std::string lower = rt::ToLower(k);
    if (rt::HasPrefix(lower, "x-amz")) amz.emplace_back(lower, &vs);
  }
  std::sort(amz.begin(), amz.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [k, vs] : amz) {
    buf += k;
    buf += ':';
    for (size_t i = 0; i < vs->size(); ++i) {
      if (i) buf += ',';
      buf += (*vs)[i];
    }
    buf += '\n';
  }
}

void WriteCanonicalizedResource(std::string& buf, const http::Request& req, bool virtualHost) {
  buf += EncodeURL2Path(req, virtualHost);
  if (req.URL.RawQuery.empty()) return;
  auto q = detail::ParseFormQuery(req.URL.RawQuery);
  bool first = true;
  for (auto name : kResourceList) {
    auto it = q.find(std::string(name));
    if (it == q.end() || it->second.empty()) continue;
    buf += first ? '?' : '&';
    first = false;
    buf += name;
    if (!it->second.front().empty()) {
      buf += '=';
      buf += it->second.front();
    }
  }
}

std::string StringToSign(const http::Request& req, bool virtualHost, std::string_view dateHeader) {
  std::string buf = req.Method + "\n";
  buf += req.Header.Get("Content-Md5") + "\n";
  buf += req.Header.Get("Content-Type") + "\n";
  buf += req.Header.Get(dateHeader) + "\n";
  WriteCanonicalizedHeaders(buf, req);
  WriteCanonicalizedResource(buf, req, virtualHost);
  return buf;
}

}  // namespace

std::string StringToSignV2(const http::Request& req, bool virtualHost) { return StringToSign(req, virtualHost, "Date"); }
std::string PreStringToSignV2(const http::Request& req, bool virtualHost) {
  return StringToSign(req, virtualHost, "Expires");
}

http::Request& SignV2(http::Request& req, std::string_view accessKey, std::string_view secretKey, bool virtualHost,
                      rt::Time now) {
  if (accessKey.empty() || secretKey.empty()) return req;
  if (req.Header.Get("Date").empty()) req.Header.Set("Date", FormatHTTPDate(now));
  std::string signature = Base64Encode(SumHMACSHA1(secretKey, StringToSignV2(req, virtualHost)));
  req.Header.Set("Authorization", "AWS " + std::string(accessKey) + ":" + signature);
  return req;
}

http::Request& PreSignV2(http::Request& req, std::string_view accessKey, std::string_view secretKey,
                         int64_t expires, bool virtualHost, rt::Time now) {
  if (accessKey.empty() || secretKey.empty()) return req;
  std::string epochExpires = std::to_string(rt::Unix(now) + expires);
  if (req.Header.Get("Expires").empty()) req.Header.Set("Expires", epochExpires);
  std::string signature = Base64Encode(SumHMACSHA1(secretKey, PreStringToSignV2(req, virtualHost)));
  rt::url::Values q;
  for (auto& [k, vs] : detail::ParseFormQuery(req.URL.RawQuery))
    for (auto& v : vs) q.Add(k, v);
  std::string host = req.Host.empty() ? req.URL.Host : req.Host;
  if (rt::Contains(host, "." + std::string(s3utils::kGoogleStorageHost))) {
    q.Set("GoogleAccessId", std::string(accessKey));
  } else {
    q.Set("AWSAccessKeyId", std::string(accessKey));
  }
  q.Set("Expires", epochExpires);
  req.URL.RawQuery = s3utils::QueryEncode(q) + "&Signature=" + s3utils::EncodePath(signature);
  return req;
}

std::string PostPresignSignatureV2(std::string_view policyBase64, std::string_view secretKey) {
  return Base64Encode(SumHMACSHA1(secretKey, policyBase64));
}

}  // namespace tulvo::s3client::s3signer
