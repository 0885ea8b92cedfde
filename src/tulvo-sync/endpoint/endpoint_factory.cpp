#include "tulvo-sync/endpoint/endpoint_factory.h"

#include <exception>

#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "platform/datadir.h"
#include "rt/path.h"

namespace tulvo::agent::endpoint {

namespace {

rt::Result<std::shared_ptr<model::Endpoint>> makeMemDB(const EndpointRequest&) {
  return std::shared_ptr<model::Endpoint>(memory::NewMemDB());
}

// The folder is the URI's path. Paths are POSIX here, so browse-only mode
// hands it over unchanged too; an empty path then lists from "/".
rt::Result<std::shared_ptr<model::Endpoint>> makeFS(const EndpointRequest& r) {
  if (!r.uri.Opaque.empty()) {
    return rt::Unexpected(rt::Errorf("fs URI \"{}\" has a relative path: write a local folder as fs:///absolute/path", r.rawURI));
  }
  if (!r.uri.Host.empty() || r.uri.User) {
    return rt::Unexpected(rt::Errorf("fs URI \"{}\" names the host \"{}\": write a local folder as fs:///absolute/path",
                                     r.rawURI, r.uri.User ? r.uri.User->String() + "@" + r.uri.Host : r.uri.Host));
  }
  auto client = filesystem::NewFSClient(r.uri.Path, r.options);
  if (!client) return rt::Unexpected(client.error());
  return std::shared_ptr<model::Endpoint>(*client);
}

}  // namespace

const std::vector<SchemeEntry>& Schemes() {
  // Entries without a maker are the kinds whose endpoints are not part of
  // this build yet; they answer with a clear error instead of "unsupported".
  static const std::vector<SchemeEntry> table = {
      {"fs", makeFS}, {"s3", {}}, {"http", {}}, {"https", {}}, {"router", {}}, {"db", makeMemDB},
  };
  return table;
}

rt::Result<std::shared_ptr<model::Endpoint>> EndpointFromURI(const std::string& uri, const std::string& otherURI, bool browseOnly) {
  auto parsed = rt::url::Parse(uri);
  if (!parsed) return rt::Unexpected(parsed.error());
  if (parsed->Scheme.empty()) {
    return rt::Unexpected(rt::Errorf("endpoint URI \"{}\" has no scheme (use fs:///path or db://)", uri));
  }
  EndpointRequest req;
  req.uri = *parsed;
  req.rawURI = uri;
  if (!otherURI.empty()) {
    if (auto o = rt::url::Parse(otherURI)) req.other = *o;
  }
  req.options.BrowseOnly = browseOnly;
  for (const auto& entry : Schemes()) {
    if (entry.scheme != parsed->Scheme) continue;
    if (!entry.make) return rt::Unexpected(rt::Errorf("endpoint scheme \"{}\" is not supported yet", entry.scheme));
    try {
      return entry.make(req);
    } catch (const std::exception& e) {
      return rt::Unexpected(rt::Errorf("cannot make {} endpoint: {}", entry.scheme, e.what()));
    }
  }
  return rt::Unexpected(rt::Error::New("unsupported scheme " + parsed->Scheme));
}

std::string DefaultDirForURI(const std::string& uri) {
  auto parsed = rt::url::Parse(uri);
  if (!parsed || parsed->Scheme != "fs") return "";
  auto home = platform::HomeDir();
  if (!home || home->empty()) return "";
  // A home given with backslashes is written with "/" like every task path.
  std::string joined;
  size_t start = 0;
  for (;;) {
    size_t pos = home->find('\\', start);
    joined += home->substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    joined += '/';
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return rt::path::Clean(joined + "Tulvo");
}

}  // namespace tulvo::agent::endpoint
