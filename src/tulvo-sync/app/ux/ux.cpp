/*
 * Cuts a request target at its first "?" or "#", turns backslashes into slashes and asks the box
 * for the path, so a redirect too needs the box's answer first.
 */
#include "tulvo-sync/app/ux/ux.h"

#include <algorithm>

namespace tulvo::agent::ux {

std::optional<StaticReply> ServeStatic(std::string_view method, std::string_view target) {
  size_t end = target.find_first_of("?#");
  std::string path(target.substr(0, end));
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string query = end == std::string_view::npos || target[end] != '?' ? "" : std::string(target.substr(end));
  auto reply = box::Serve(WebBox(), method, path);
  if (!reply) return std::nullopt;
  StaticReply r;
  constexpr std::string_view kIndex = "/index.html";
  // Compares the ending only; "/index.html?lang=en" redirects to "/?lang=en", keeping the query.
  if (path.size() >= kIndex.size() && path.compare(path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    r.Status = 301;
    r.Location = "/" + query;
    return r;
  }
  r.ContentType = std::move(reply->ContentType);
  r.Body = reply->Body;
  r.Length = reply->Length;
  return r;
}

}  // namespace tulvo::agent::ux
