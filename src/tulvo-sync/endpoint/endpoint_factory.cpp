#include "tulvo-sync/endpoint/endpoint_factory.h"

#include <exception>

#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/endpoints/s3/client.h"
#include "platform/datadir.h"
#include "rt/path.h"
#include "rt/text.h"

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

// s3://key:secret@host[:port]/bucket[/root/path][?normalize=true&secure=true]
rt::Result<std::shared_ptr<model::Endpoint>> makeS3(const EndpointRequest& r) {
  std::string path = r.uri.Path;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  const auto pieces = rt::Split(path, "/");
  const std::string bucket = pieces.empty() ? std::string() : pieces[0];
  if (bucket.empty()) {
    return rt::Unexpected(rt::Errorf("s3 URI \"{}\" names no bucket: write s3://key:secret@host/bucket[/folder]", r.uri.Redacted()));
  }
  std::vector<std::string> rest(pieces.begin() + 1, pieces.end());
  const std::string root = rt::Join(rest, "/");
  if (!r.uri.User) return rt::Unexpected(rt::Error::New("please provide API keys and secret in URL"));
  const std::string accessKey = r.uri.User->username;
  const std::string secretKey = r.uri.User->password;
  const auto query = r.uri.Query();
  const bool normalize = query.Get("normalize") == "true";
  const bool secure = rt::Contains(rt::ToLower(r.uri.Hostname()), "amazonaws.com") || query.Get("secure") == "true";
  auto client = s3::NewClient(rt::Background(), r.uri.Host, accessKey, secretKey, bucket, root, secure, r.options);
  if (!client) return rt::Unexpected(client.error());
  if (normalize) (*client)->SetServerRequiresNormalization();
  return std::shared_ptr<model::Endpoint>(*client);
}

// A URI's password (an S3 secret key) never reaches an error text.
std::string redactURI(const std::string& uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return uri;
  const size_t authStart = scheme + 3;
  const size_t authEnd = uri.find_first_of("/?#", authStart);
  const size_t at = uri.rfind('@', authEnd == std::string::npos ? std::string::npos : authEnd);
  if (at == std::string::npos || at < authStart) return uri;
  const size_t colon = uri.find(':', authStart);
  if (colon == std::string::npos || colon > at) return uri;
  return uri.substr(0, colon + 1) + "xxxxx" + uri.substr(at);
}

}  // namespace

const std::vector<SchemeEntry>& Schemes() {
  // Entries without a maker are the kinds whose endpoints are not part of
  // this build yet; they answer with a clear error instead of "unsupported".
  static const std::vector<SchemeEntry> table = {
      {"fs", makeFS}, {"s3", makeS3}, {"http", {}}, {"https", {}}, {"router", {}}, {"db", makeMemDB},
  };
  return table;
}

rt::Result<std::shared_ptr<model::Endpoint>> EndpointFromURI(const std::string& uri, const std::string& otherURI, bool browseOnly) {
  auto parsed = rt::url::Parse(uri);
  if (!parsed) {
    const std::string safe = redactURI(uri);
    if (safe == uri) return rt::Unexpected(parsed.error());
    std::string text = parsed.error().Message();
    for (size_t pos; (pos = text.find(uri)) != std::string::npos;) text.replace(pos, uri.size(), safe);
    return rt::Unexpected(rt::Error::New(text));
  }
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
