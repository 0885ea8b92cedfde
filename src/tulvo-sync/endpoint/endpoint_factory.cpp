/*
 * Turns an endpoint URI into a ready endpoint. EndpointFromURI parses the text, fills a request
 * and hands it to the maker that the scheme table lists for its scheme; makers check their part of
 * the URI and report problems as error results. The http and https maker also needs a login, which
 * it looks up in the configuration set by SetAuthorityConfig, or the default one. Unless the
 * endpoint is for browsing, it then starts a listener that passes later token changes on and ends
 * with the endpoint. That listener keeps a reference to the configuration, which must outlive it.
 */
#include "tulvo-sync/endpoint/endpoint_factory.h"

#include <exception>

#include <atomic>
#include <optional>
#include <variant>

#include "common/log/log.h"
#include "common/sync/endpoints/filesystem/client.h"
#include "common/sync/endpoints/memory/memdb.h"
#include "common/sync/endpoints/s3/client.h"
#include "common/sync/endpoints/tulvo/remote.h"
#include "platform/datadir.h"
#include "rt/path.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "rt/text.h"
#include "tulvo-sync/common/version.h"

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
  // The first path segment is the bucket and the rest the root: /photos/2024/raw gives bucket
  // "photos" and root "2024/raw".
  std::string path = r.uri.Path;
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  const auto pieces = rt::Split(path, "/");
  const std::string bucket = pieces.empty() ? std::string() : pieces[0];
  if (bucket.empty()) {
    return rt::Unexpected(rt::Errorf("s3 URI \"{}\" names no bucket: write s3://key:secret@host/bucket[/folder]", r.uri.Redacted()));
  }
  // The bucket check above guarantees at least one piece, without which begin() + 1 would be out
  // of range.
  std::vector<std::string> rest(pieces.begin() + 1, pieces.end());
  const std::string root = rt::Join(rest, "/");
  if (!r.uri.User) return rt::Unexpected(rt::Error::New("please provide API keys and secret in URL"));
  const std::string accessKey = r.uri.User->username;
  const std::string secretKey = r.uri.User->password;
  const auto query = r.uri.Query();
  const bool normalize = query.Get("normalize") == "true";
  // Amazon hosts are secure whatever the query says, in upper or lower case. Other hosts need
  // exactly secure=true; secure=1 leaves it off.
  const bool secure = rt::Contains(rt::ToLower(r.uri.Hostname()), "amazonaws.com") || query.Get("secure") == "true";
  auto client = s3::NewClient(r.ctx, r.uri.Host, accessKey, secretKey, bucket, root, secure, r.options);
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

// Not owned. It is read each time a remote endpoint is made, so a later change doesn't reach
// endpoints that already exist.
std::atomic<config::Global*> authorityConfig{nullptr};

config::Global& authorities() {
  auto* g = authorityConfig.load();
  return g ? *g : config::Default();
}

// The login's identity of a server URI: the URI without its path.
std::string authorityId(rt::url::URL u) {
  u.Path.clear();
  u.RawPath.clear();
  return u.String();
}

// The endpoint as its users hold it: when the last of them lets it go, its
// token listener hears so at once, not at the next configuration notice.
struct WatchedRemote {
  std::shared_ptr<::tulvo::tulvo::Remote> ep;
  rt::Chan<rt::Unit> gone{0};
  explicit WatchedRemote(std::shared_ptr<::tulvo::tulvo::Remote> e) : ep(std::move(e)) {}
  // A copy would close the channel when it went away and end the listener while the endpoint is
  // still in use.
  WatchedRemote(const WatchedRemote&) = delete;
  WatchedRemote& operator=(const WatchedRemote&) = delete;
  ~WatchedRemote() { gone.Close(); }
};

// Hands every token change of the endpoint's login to the endpoint. Ends
// (and stops listening) once the endpoint is gone, so a removed task leaves
// no listener behind.
void watchTokens(config::Global& g, rt::url::URL uri, std::weak_ptr<::tulvo::tulvo::Remote> weak, rt::Chan<rt::Unit> gone) {
  auto ch = g.Watch();
  rt::Go([&g, ch, gone, uri = std::move(uri), weak] {
    std::string user = uri.User ? uri.User->username : "";
    for (;;) {
      std::optional<config::Notice> n;
      // Waits for a notice or the endpoint's end. Result 1 is the second case, gone, which becomes
      // ready when WatchedRemote closes it.
      if (rt::Select().Recv(ch, n).Recv(gone).Wait() == 1) {
        g.Unwatch(ch);
        return;
      }
      // No value means the notice channel itself was closed, so nothing more can arrive.
      if (!n) return;
      auto ep = weak.lock();
      if (!ep) {
        g.Unwatch(ch);
        return;
      }
      const auto* change = std::get_if<config::AuthChange>(&*n);
      if (!change) continue;
      auto a = rt::url::Parse(change->Authority.URI);
      // The user name is compared too, so two accounts on one server don't receive each other's
      // tokens. An address that can't be parsed is skipped like a foreign one.
      if (!a || a->Scheme != uri.Scheme || a->Host != uri.Host || change->Authority.Username != user) continue;
      ::tulvo::tulvo::RemoteConfig rc;
      rc.IdToken = change->Authority.AccessToken;
      rc.RefreshToken = change->Authority.RefreshToken;
      rc.ExpiresAt = change->Authority.ExpiresAt;
      ep->RefreshRemoteConfig(rc);
    }
  });
}

rt::Result<std::shared_ptr<model::Endpoint>> makeRemote(const EndpointRequest& r) {
  auto& g = authorities();
  std::string id = authorityId(r.uri);
  std::optional<config::Authority> found;
  for (const auto& a : g.Authorities()) {
    if (a.Id == id) {
      found = a;
      break;
    }
  }
  if (!found) return rt::Unexpected(rt::Error::New("cannot find authority"));
  ::tulvo::tulvo::RemoteConfig rc;
  // Carries neither user name nor path; the path goes separately as the root, /files/docs as
  // "files/docs".
  rc.Url = r.uri.Scheme + "://" + r.uri.Host;
  rc.IdToken = found->AccessToken;
  rc.RefreshToken = found->RefreshToken;
  rc.ExpiresAt = found->ExpiresAt;
  rc.SkipVerify = found->InsecureSkipVerify;
  rc.CustomHeaders = {{"User-Agent", "tulvo-sync/" + agent::common::Version}};
  std::string root = r.uri.Path;
  while (!root.empty() && root.front() == '/') root.erase(0, 1);
  ::tulvo::tulvo::Options o;
  o.BrowseOnly = r.options.BrowseOnly;
  o.Context = r.ctx;
  auto ep = ::tulvo::tulvo::NewRemote(rc, root, o);
  if (!r.options.BrowseOnly) {
    // Its users share the watched form, which points at the endpoint.
    auto watched = std::make_shared<WatchedRemote>(ep);
    // Shares ownership of the watched form while pointing at the endpoint inside it. The weak
    // pointer made from it expires when the users let go, although WatchedRemote has a pointer of
    // its own.
    ep = std::shared_ptr<::tulvo::tulvo::Remote>(watched, watched->ep.get());
    watchTokens(g, r.uri, ep, watched->gone);
  }
  // Going by way of DataSyncSource settles through which base the remote is seen as a
  // model::Endpoint.
  return std::shared_ptr<model::Endpoint>(std::static_pointer_cast<model::DataSyncSource>(ep));
}

}  // namespace

void SetAuthorityConfig(config::Global* g) { authorityConfig.store(g); }

const std::vector<SchemeEntry>& Schemes() {
  // Entries without a maker are the kinds whose endpoints are not part of
  // this build yet; they answer with a clear error instead of "unsupported".
  static const std::vector<SchemeEntry> table = {
      {"fs", makeFS}, {"s3", makeS3}, {"http", makeRemote}, {"https", makeRemote}, {"router", {}}, {"db", makeMemDB},
  };
  return table;
}

rt::Result<std::shared_ptr<model::Endpoint>> EndpointFromURI(const std::string& uri, const std::string& otherURI, bool browseOnly,
                                                             const rt::Context& ctx) {
  auto parsed = rt::url::Parse(uri);
  if (!parsed) {
    const std::string safe = redactURI(uri);
    // Equal texts mean nothing was masked. Returning here also keeps the loop below finite:
    // replacing the URI by itself would find it again forever.
    if (safe == uri) return rt::Unexpected(parsed.error());
    std::string text = parsed.error().Message();
    // The parser's message may quote the whole URI, so each occurrence is swapped for the masked
    // form.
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
    // The other side's URI is optional: one that doesn't parse leaves req.other unset and doesn't
    // fail this endpoint.
    if (auto o = rt::url::Parse(otherURI)) req.other = *o;
  }
  req.options.BrowseOnly = browseOnly;
  req.ctx = ctx ? ctx : rt::Background();
  for (const auto& entry : Schemes()) {
    if (entry.scheme != parsed->Scheme) continue;
    if (!entry.make) return rt::Unexpected(rt::Errorf("endpoint scheme \"{}\" is not supported yet", entry.scheme));
    // Exceptions thrown by client code become ordinary error results, so callers have one way of
    // failing to handle.
    try {
      return entry.make(req);
    } catch (const std::exception& e) {
      return rt::Unexpected(rt::Errorf("cannot make {} endpoint: {}", entry.scheme, e.what()));
    }
  }
  return rt::Unexpected(rt::Error::New("unsupported scheme " + parsed->Scheme));
}

// Suggests a local folder for fs URIs. Another scheme, a URI that doesn't parse or an unknown home
// gives an empty string, meaning there is no suggestion.
std::string DefaultDirForURI(const std::string& uri) {
  auto parsed = rt::url::Parse(uri);
  if (!parsed || parsed->Scheme != "fs") return "";
  auto home = platform::HomeDir();
  if (!home || home->empty()) return "";
  // A home given with backslashes is written with "/" like every task path.
  std::string joined;
  size_t start = 0;
  // Each round copies the piece up to the next backslash and adds "/": C:\Users\me becomes
  // C:/Users/me/ and, with the folder name, C:/Users/me/Tulvo. A home without backslashes takes
  // one round.
  for (;;) {
    size_t pos = home->find('\\', start);
    joined += home->substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    joined += '/';
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  // Clean removes the double slash left when the home already ended in a separator.
  return rt::path::Clean(joined + "Tulvo");
}

}  // namespace tulvo::agent::endpoint
