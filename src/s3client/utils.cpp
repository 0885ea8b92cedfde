#include "s3client/utils.h"

#include "s3client/pkg/s3utils/utils.h"

#include <array>

#include "rt/header.h"
#include "rt/text.h"
#include "s3client/pkg/s3signer/digest.h"

namespace tulvo::s3client {
namespace {

constexpr std::array<std::string_view, 7> kSupportedHeaders = {
    "content-type", "cache-control", "content-encoding", "content-disposition", "content-language",
    "x-amz-website-redirect-location", "expires"};
constexpr std::array<std::string_view, 6> kSSEHeaders = {
    "x-amz-server-side-encryption", "x-amz-server-side-encryption-aws-kms-key-id",
    "x-amz-server-side-encryption-context", "x-amz-server-side-encryption-customer-algorithm",
    "x-amz-server-side-encryption-customer-key", "x-amz-server-side-encryption-customer-key-md5"};

}  // namespace

std::string sum256Hex(std::string_view data) { return s3signer::HexEncode(s3signer::Sum256(data)); }
std::string sumMD5Base64(std::string_view data) { return s3signer::Base64Encode(s3signer::SumMD5(data)); }

rt::ReadAllResult readBodyAtMost(rt::Reader& body, int64_t atMost) {
  auto limited = rt::LimitReader(body, atMost + 1);
  auto all = rt::ReadAll(limited);
  if (all.err.ok() && static_cast<int64_t>(all.data.size()) > atMost) {
    all.data.clear();
    all.err = rt::Errorf("response body is larger than {} bytes", atMost);
  }
  return all;
}

rt::Result<std::shared_ptr<XMLDocument>> xmlDecodeDocument(rt::Reader& body) {
  auto all = readBodyAtMost(body);
  if (!all.err.ok()) return rt::Unexpected(all.err);
  bool blank = true;
  for (char c : all.data)
    if (!(c == ' ' || c == '\t' || c == '\r' || c == '\n')) blank = false;
  if (blank) return rt::Unexpected(rt::ErrEOF());
  auto doc = std::make_shared<XMLDocument>();
  auto res = doc->doc.load_buffer(all.data.data(), all.data.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!res || !doc->Root()) {
    return rt::Unexpected(rt::Errorf("XML syntax error at offset {}: {}", res.offset, res.description()));
  }
  return doc;
}

std::string_view xmlLocalName(pugi::xml_node n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

rt::Error xmlDecoder(rt::Reader& body, std::string_view rootName,
                     const std::function<rt::Error(pugi::xml_node)>& fill) {
  auto doc = xmlDecodeDocument(body);
  if (!doc) return doc.error();
  auto root = (*doc)->Root();
  if (!rootName.empty() && xmlLocalName(root) != rootName) {
    return rt::Errorf("expected element type <{}> but have <{}>", rootName, xmlLocalName(root));
  }
  return fill(root);
}

std::string xmlChildText(pugi::xml_node n, std::string_view localName) {
  for (auto c : n.children())
    if (xmlLocalName(c) == localName) return c.text().get();
  return {};
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, size] = rt::DecodeRune(s);
    bool valid = !(r == rt::kRuneError && size == 1);
    switch (r) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: {
        bool allowed = valid && ((r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF));
        if (allowed) {
          out.append(s.substr(0, size));
        } else {
          out += "\xEF\xBF\xBD";
        }
      }
    }
    s.remove_prefix(size);
  }
  return out;
}

http::Header cloneHeader(const http::Header& h) { return h; }

http::Header filterHeader(const http::Header& h, const std::vector<std::string>& names) {
  http::Header out = cloneHeader(h);
  for (const auto& n : names) out.Del(n);
  return out;
}

const std::vector<std::string>& defaultFilterKeys() {
  static const std::vector<std::string> keys = {
      "Connection", "Transfer-Encoding", "Accept-Ranges", "Date", "Server", "Vary", "x-amz-bucket-region",
      "x-amz-request-id", "x-amz-id-2", "Content-Security-Policy", "X-Xss-Protection"};
  return keys;
}

bool isStandardHeader(std::string_view name) {
  std::string lower = rt::ToLower(name);
  for (auto h : kSupportedHeaders)
    if (lower == h) return true;
  return false;
}

bool isStorageClassHeader(std::string_view name) { return rt::EqualFold(name, "X-Amz-Storage-Class"); }

bool isSSEHeader(std::string_view name) {
  std::string lower = rt::ToLower(name);
  for (auto h : kSSEHeaders)
    if (lower == h) return true;
  return false;
}

bool isAmzHeader(std::string_view name) {
  std::string lower = rt::ToLower(name);
  return rt::HasPrefix(lower, "x-amz-meta-") || rt::HasPrefix(lower, "x-amz-grant-") || lower == "x-amz-acl" ||
         isSSEHeader(name);
}

rt::Error checkBucketAndObjectNames(std::string_view bucketName, std::string_view objectName) {
  if (auto e = s3utils::CheckValidBucketName(bucketName); !e.ok()) return e;
  return s3utils::CheckValidObjectName(objectName);
}

std::string trimEtag(std::string etag) {
  if (!etag.empty() && etag.front() == '"') etag.erase(0, 1);
  if (!etag.empty() && etag.back() == '"') etag.pop_back();
  return etag;
}

}  // namespace tulvo::s3client
