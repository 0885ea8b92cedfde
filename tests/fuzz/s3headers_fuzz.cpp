// The headers of an S3 server's HEAD or GET answer, one "Name: value" a
// line, into the object info the client makes of them: any headers give an
// info or say which header was unreadable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "s3client/object.h"

namespace s3 = tulvo::s3client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  s3::http::Header h;
  while (!in.empty()) {
    const size_t end = in.find('\n');
    const std::string_view line = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view() : in.substr(end + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    h.Add(line.substr(0, colon), std::string(value));
  }
  const s3::HeaderObjectInfo got = s3::ObjectInfoFromHeaders(h, "key");
  if (got.info.Key != "key" || got.info.ContentType.empty()) __builtin_trap();
  if (!h.Has("Content-Length") && (got.sizeInvalid || got.info.Size != -1)) __builtin_trap();
  // A size read is never below zero; an empty value reads as none.
  if (!h.Get("Content-Length").empty() && !got.sizeInvalid && got.info.Size < 0) __builtin_trap();
  return 0;
}
