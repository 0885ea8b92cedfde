// The web interface served by the local control server, compiled into the
// executable from the build of web/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/utils/box/box.h"

namespace tulvo::agent::ux {

// The files of the web interface's build; "index.html" is always among them.
const box::Box& WebBox();

// The answer of the control server's static-file step.
struct StaticReply {
  unsigned Status = 200;
  std::string ContentType;
  std::string_view Body;  // empty for HEAD and redirects
  size_t Length = 0;      // the file's size, also for HEAD
  std::string Location;   // set for a redirect
};

// Answers a GET or HEAD whose target names a file of the box: "/" is the
// page, "/index.html" redirects to "/" (so the page has one address),
// backslashes count as slashes. Anything else, including the box's inner
// folders, gives no reply and is left to the routes and the page fallback.
std::optional<StaticReply> ServeStatic(std::string_view method, std::string_view target);

}  // namespace tulvo::agent::ux
