// The endpoint factory: turns the URI of one side of a sync task into a
// ready endpoint. The URI's scheme picks the endpoint kind:
//
//   fs:///abs/path   a local folder
//   db://            an in-memory tree (the rest of the URI is ignored)
//   s3://key:secret@host[:port]/bucket[/folder][?normalize=true&secure=true]
//                    a bucket, or a folder in it; TLS for Amazon S3 hosts, or
//                    when secure is "true"
//   https://user@host:port/path, http://...   a folder of a document server,
//                    with the tokens of the login whose Id is the URI
//                    without its path; a token watcher hands the login's
//                    refreshed tokens to the endpoint
//   router://        known, not built into this agent yet
//
// Each scheme is one entry of the factory's table (see Schemes()); a new
// endpoint kind is one more entry with its maker.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/model/endpoint.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/url.h"
#include "tulvo-sync/config/config.h"

namespace tulvo::agent::endpoint {

// What a scheme's maker gets: the parsed URI (its scheme lower case, its
// path decoded), the URI text as given, the other side's URI when it parsed,
// the endpoint options (BrowseOnly set for folder browsing), and the context
// the endpoint's own requests run under.
struct EndpointRequest {
  rt::url::URL uri;
  std::string rawURI;
  std::optional<rt::url::URL> other;
  model::EndpointOptions options;
  rt::Context ctx;
};

using EndpointMaker = std::function<rt::Result<std::shared_ptr<model::Endpoint>>(const EndpointRequest&)>;

struct SchemeEntry {
  std::string scheme;
  // Empty for a scheme that this build knows but cannot serve yet.
  EndpointMaker make;
};

// The table of schemes, in the order of the documentation above.
const std::vector<SchemeEntry>& Schemes();

// The endpoint for `uri`. `otherURI` is the URI of the task's other side
// (may be empty; one that does not parse counts as absent). In browse-only
// mode the endpoint is made read-only for listing folders. Ending ctx (a
// task's, which its stop cancels) ends every request the endpoint makes, its
// listings and retry waits included.
//
// Errors: a URI that does not parse gives the parser's error; a URI without
// scheme `endpoint URI "x" has no scheme (use fs:///path or db://)`; a known
// scheme not built yet `endpoint scheme "s3" is not supported yet`; an
// "http"/"https" URI without a matching login "cannot find authority"; any other
// scheme "unsupported scheme <scheme>"; an "fs" URI naming a host or a
// relative path is refused (fs://home/me would otherwise mean /me); errors of
// the endpoint's own constructor come back as they are.
rt::Result<std::shared_ptr<model::Endpoint>> EndpointFromURI(const std::string& uri, const std::string& otherURI = "",
                                                             bool browseOnly = false, const rt::Context& ctx = rt::Background());

// The configuration whose logins the server endpoints use and whose notices
// their token watchers follow; config::Default() when none was set (tests
// set their own).
void SetAuthorityConfig(config::Global* g);

// A local folder proposed for a new task: <home>/Tulvo for an "fs" URI when
// the current user's home folder is known; "" in every other case.
std::string DefaultDirForURI(const std::string& uri);

}  // namespace tulvo::agent::endpoint
