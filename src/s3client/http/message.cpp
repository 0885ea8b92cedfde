/*
 * Keeps header fields under the form rt::CanonicalHeaderKey gives, so setters and lookups meet at
 * the same map entry, and builds the texts around an exchange: status line, error message and
 * request head. RequestHead walks the header map in its sorted order and adds the fields that the
 * request carries outside it.
 */
#include "s3client/http/message.h"

#include "rt/header.h"

namespace tulvo::s3client::http {

std::string Header::Get(std::string_view key) const {
  auto v = Values(key);
  return v && !v->empty() ? v->front() : std::string();
}

// The pointer leads into the map, so it must not be used after Del removes the entry; a later Set
// or Add changes the list it points to.
const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = map_.find(rt::CanonicalHeaderKey(key));
  return it == map_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view key, std::string value) {
  map_[rt::CanonicalHeaderKey(key)] = {std::move(value)};
}

void Header::Add(std::string_view key, std::string value) {
  map_[rt::CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) { map_.erase(rt::CanonicalHeaderKey(key)); }

// "DELETE" gives "Delete": op is empty only for the first letter. The casts are needed because
// toupper and tolower are undefined for negative char values.
std::string MethodOp(const std::string& method) {
  std::string op;
  for (char c : method) op += static_cast<char>(op.empty() ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
  return op;
}

// A code without an entry gives the bare number, such as "299", with no trailing space.
std::string StatusText(int code) {
  static const std::map<int, const char*> kTexts = {
      {100, "Continue"}, {200, "OK"}, {201, "Created"}, {204, "No Content"}, {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"}, {409, "Conflict"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {416, "Requested Range Not Satisfiable"},
      {429, "Too Many Requests"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = kTexts.find(code);
  return std::to_string(code) + (it == kTexts.end() ? "" : std::string(" ") + it->second);
}

rt::Error NewURLError(std::string op, std::string url, rt::Error inner) {
  // The text is built first, because the next line moves op and url away.
  std::string text = op + " \"" + url + "\": " + inner.Message();
  return rt::Error::WithPayload(std::move(text), URLError{std::move(op), std::move(url), inner}, inner);
}

const URLError* AsURLError(const rt::Error& e) { return e.As<URLError>(); }

rt::Error NewNetError(NetErrorKind kind, std::string message) {
  return rt::Error::WithPayload(std::move(message), NetError{kind});
}

std::string RequestHead(const Request& req) {
  std::string uri = req.URL.RequestURI();
  if (uri.empty()) uri = "/";
  std::string out = req.Method + " " + uri + " HTTP/1.1\r\n";
  out += "Host: " + (req.Host.empty() ? req.URL.Host : req.Host) + "\r\n";
  for (const auto& [k, vs] : req.Header) {
    // The Host line is already written above from req.Host or the URL, so a field in the map would
    // repeat it.
    if (k == "Host") continue;
    for (const auto& v : vs) out += k + ": " + v + "\r\n";
  }
  // A length of 0 or below writes no line here, and a length set by the caller in the header wins
  // over ContentLength.
  if (req.ContentLength > 0 && !req.Header.Has("Content-Length")) {
    out += "Content-Length: " + std::to_string(req.ContentLength) + "\r\n";
  }
  for (const auto& te : req.TransferEncoding) out += "Transfer-Encoding: " + te + "\r\n";
  return out + "\r\n";
}

}  // namespace tulvo::s3client::http
