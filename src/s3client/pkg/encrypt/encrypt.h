// Server-side encryption with a key the client sends on every request: one
// form for the object a request addresses, one for the source of a copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "s3client/http/message.h"

namespace tulvo::s3client::encrypt {

inline constexpr const char* kSSEC = "SSE-C";

class ServerSide {
 public:
  virtual ~ServerSide() = default;
  // Sets (replacing) the setting's headers.
  virtual void Marshal(http::Header& h) const = 0;
  virtual std::string Type() const = 0;
};

// A customer key; anything but 32 bytes is refused.
rt::Result<std::shared_ptr<ServerSide>> NewSSEC(std::string_view key);

// The plain form of a copy-source setting; anything else is returned as is.
std::shared_ptr<ServerSide> SSE(std::shared_ptr<ServerSide> s);
// The copy-source form of a plain setting; anything else is returned as is.
std::shared_ptr<ServerSide> SSECopy(std::shared_ptr<ServerSide> s);
// True for a copy-source setting.
bool IsCopyForm(const ServerSide* s);

}  // namespace tulvo::s3client::encrypt
