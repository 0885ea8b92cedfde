// The HTTP side of the control server: the request pipeline (static files,
// host check, cross-origin rules, routes, fallback page) and the folder,
// patch and settings routes.
#include <algorithm>
#include <charconv>

#include "common/log/log.h"
#include "common/proto/tree/node.h"
#include "common/sync/model/retry.h"
#include "rt/jsonfield.h"
#include "rt/text.h"
#include "rt/path.h"
#include "rt/url.h"
#include "rt/select.h"
#include "rt/sync.h"
#include "tulvo-sync/app/ux/ux.h"
#include "tulvo-sync/control/commands.h"
#include "tulvo-sync/control/http_internal.h"
#include "tulvo-sync/control/http_server.h"

namespace tulvo::agent::control {

using ojson = nlohmann::ordered_json;
using json = nlohmann::json;
using namespace http_internal;

// ---- JSON forms ------------------------------------------------------------

namespace {

using rt::EqualFold;

ojson NodeJSON(const ::tree::Node& n) {
  ojson j = ojson::object();
  j["Etag"] = n.etag();
  j["MTime"] = n.mtime();
  if (n.metastore().empty()) {
    j["MetaStore"] = nullptr;
  } else {
    ojson meta = ojson::object();
    std::map<std::string, std::string> sorted(n.metastore().begin(), n.metastore().end());
    for (const auto& [k, v] : sorted) meta[k] = v;
    j["MetaStore"] = meta;
  }
  j["Path"] = n.path();
  j["Size"] = n.size();
  j["Type"] = n.type() == ::tree::LEAF ? "LEAF" : "COLLECTION";
  j["Uuid"] = n.uuid();
  return j;
}

}  // namespace

ojson MarshalJSON(const TreeResponse& r) {
  ojson j = ojson::object();
  if (!r.Children.empty()) {
    ojson children = ojson::array();
    for (const auto& c : r.Children) children.push_back(NodeJSON(*c));
    j["Children"] = std::move(children);
  }
  if (r.Node) j["Node"] = NodeJSON(*r.Node);
  return j;
}

std::string PatchListJSON(const std::vector<merger::PatchPtr>& patches) {
  // Written by hand: patches of one second share their key, and a JSON
  // object of the library would keep only one of them.
  std::vector<std::pair<std::string, const merger::PatchPtr*>> entries;
  entries.reserve(patches.size());
  for (const auto& p : patches) entries.emplace_back(std::to_string(rt::Unix(p->GetStamp())), &p);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  for (const auto& [key, p] : entries) {
    if (out.size() > 1) out += ',';
    out += '"' + key + "\":";
    out += (*p)->MarshalJSON().dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
  out += '}';
  return out;
}

// ---- folder routes ---------------------------------------------------------

namespace {

struct TreeRequest {
  std::string EndpointURI;
  std::string Path;
  std::shared_ptr<model::Endpoint> endpoint;
};

using rt::jsonfield::Member;

rt::Result<TreeRequest> DecodeTreeRequest(const std::string& body) {
  json j;
  try {
    j = json::parse(body);
  } catch (const json::exception& e) {
    return rt::Unexpected(rt::Error::New(e.what()));
  }
  TreeRequest r;
  if (j.is_null()) return r;
  if (!j.is_object()) return rt::Unexpected(rt::Errorf("json: cannot unmarshal {} into value of type TreeRequest", j.type_name()));
  for (auto [key, out] : {std::pair<const char*, std::string*>{"EndpointURI", &r.EndpointURI}, {"Path", &r.Path}}) {
    const json* v = Member(j, key);
    if (!v) continue;
    if (!v->is_string()) {
      return rt::Unexpected(rt::Errorf("json: cannot unmarshal {} into field TreeRequest.{} of type string", v->type_name(), key));
    }
    *out = v->get<std::string>();
    // A NUL would cut the name short on its way to the system; no file or
    // URI of a client holds control characters.
    if (std::any_of(out->begin(), out->end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      return rt::Unexpected(rt::Errorf("invalid {}: control characters are not allowed", key));
    }
  }
  return r;
}

// The request's endpoint is built from its URI, or from `uri` when given.
rt::Result<TreeRequest> ParseTreeRequest(const HttpServerOptions& opts, const Request& req, const std::string& uri = "") {
  auto r = DecodeTreeRequest(req.body());
  if (!r) return r;
  // The endpoint factory reports its own failures as errors; anything it
  // throws is caught here, so that a bad URI never stops the agent.
  rt::Result<std::shared_ptr<model::Endpoint>> ep = rt::Unexpected(rt::Error::New("no endpoint"));
  try {
    ep = opts.browseEndpoint(uri.empty() ? r->EndpointURI : uri);
  } catch (const std::exception& e) {
    ep = rt::Unexpected(rt::Errorf("cannot browse {}: {}", MaskURI(r->EndpointURI), e.what()));
  }
  if (!ep) return rt::Unexpected(ep.error());
  if (!*ep) return rt::Unexpected(rt::Errorf("cannot browse {}", MaskURI(r->EndpointURI)));
  r->endpoint = *ep;
  return r;
}

model::NodePtr Copy(const ::tree::Node& n) { return std::make_shared<::tree::Node>(tree::WithoutReservedMetas(n)); }

Response Ls(const HttpServerOptions& opts, const rt::Context& ctx, const Request& req) {
  auto r = ParseTreeRequest(opts, req);
  if (!r) return WriteError(ctx, req, r.error());
  auto& ep = r->endpoint;
  log::Logger(ctx).Info("Browsing " + MaskURI(ep->GetEndpointInfo().URI) + " on path " + r->Path);
  auto node = ep->LoadNode(ctx, r->Path);
  if (!node) return WriteError(ctx, req, node.error());
  TreeResponse resp;
  resp.Node = Copy(**node);
  auto source = model::As<model::PathSyncSource>(ep);
  if ((*node)->type() != ::tree::LEAF && source) {
    (void)source->Walk(  // entries that fail are skipped in the callback
        [&](const std::string& path, const model::NodePtr& n, const rt::Error& err) {
          if (!err.ok() || !n) return;
          std::string base = rt::path::Base(path);
          if (base == ".dovra" || base.starts_with(".")) return;
          auto child = Copy(*n);
          if (child->uuid().starts_with("DATASOURCE:")) child->set_type(::tree::COLLECTION);
          resp.Children.push_back(std::move(child));
        },
        r->Path, false);  // a failing walk answers the children found so far
  }
  return JsonResponse(req, boost::beast::http::status::ok, MarshalJSON(resp));
}

rt::Error CreateFolder(const std::shared_ptr<model::Endpoint>& ep, const std::string& path) {
  auto target = model::As<model::PathSyncTarget>(ep);
  if (!target) return rt::Error::New("cannot.write");
  auto n = std::make_shared<::tree::Node>();
  n->set_path(path);
  n->set_type(::tree::COLLECTION);
  return target->CreateNode(rt::Background(), n, false);
}

Response Mkdir(const HttpServerOptions& opts, const rt::Context& ctx, const Request& req) {
  auto r = ParseTreeRequest(opts, req);
  if (!r) return WriteError(ctx, req, r.error());
  if (auto err = CreateFolder(r->endpoint, r->Path); !err.ok()) return WriteError(ctx, req, err);
  std::string uri = r->endpoint->GetEndpointInfo().URI;
  if (uri.starts_with("http")) {
    // A server indexes the new folder asynchronously: wait until it shows.
    auto ep = r->endpoint;
    std::string path = r->Path;
    (void)model::Retry(  // retried until it answers or times out; the reply says
        [&] {
          auto n = ep->LoadNode(rt::Background(), path);
          return n ? rt::Error() : n.error();
        },
        {std::chrono::seconds(2), std::chrono::seconds(10)});
  }
  log::Logger(ctx).Info("Created folder on " + MaskURI(uri) + " at path " + r->Path);
  TreeResponse resp;
  resp.Node = std::make_shared<::tree::Node>();
  resp.Node->set_path(r->Path);
  resp.Node->set_type(::tree::COLLECTION);
  return JsonResponse(req, boost::beast::http::status::ok, MarshalJSON(resp));
}

Response DefaultDir(const HttpServerOptions& opts, const rt::Context& ctx, const Request& req) {
  auto r = ParseTreeRequest(opts, req);
  if (!r) return WriteError(ctx, req, r.error());
  TreeResponse empty;
  empty.Node = std::make_shared<::tree::Node>();
  std::string dir = opts.defaultDirForURI(r->EndpointURI);
  if (dir.empty()) return JsonResponse(req, boost::beast::http::status::ok, MarshalJSON(empty));
  std::string answer = dir.starts_with("/") ? dir : "/" + dir;
  // The default folder is an absolute path: a folder endpoint rooted below
  // "/" would put it under its own root.
  if (auto u = rt::url::Parse(r->EndpointURI); u && u->Scheme == "fs" && rt::path::Clean("/" + u->Path) != "/") {
    auto root = ParseTreeRequest(opts, req, "fs:///");
    if (!root) return WriteError(ctx, req, root.error());
    r = std::move(root);
  }
  TreeResponse resp;
  if (auto n = r->endpoint->LoadNode(rt::Background(), answer)) {
    resp.Node = Copy(**n);
    resp.Node->set_path(answer);
    return JsonResponse(req, boost::beast::http::status::ok, MarshalJSON(resp));
  }
  if (auto err = CreateFolder(r->endpoint, answer); !err.ok()) return WriteError(ctx, req, err);
  resp.Node = std::make_shared<::tree::Node>();
  resp.Node->set_path(answer);
  resp.Node->set_type(::tree::COLLECTION);
  return JsonResponse(req, boost::beast::http::status::ok, MarshalJSON(resp));
}

// ---- patch and settings routes ----------------------------------------------

struct PatchesRequest {
  std::string SyncUUID;
  int Offset = 0;
  int Limit = 10;
};

// A signed decimal ("-3", "+3", "3"); anything else gives the fallback.
int ParseIntOr(std::string_view s, int fallback) {
  if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return fallback;
  return v;
}

// The task's journal, asked for over the bus: nothing when no running task
// answers within the wait. Subscribed before asking, the answer waits in the
// queue until it is read.
std::optional<StoreMessage> ReqRespStore(PubSub& bus, const std::string& uuid, rt::Duration wait) {
  auto ch = bus.Subscribe(StoreTopic(uuid));
  bus.Publish(CmdStoreRequest, TaskTopic(uuid));
  std::optional<StoreMessage> answer;
  std::optional<StoreMessage> got;
  if (rt::Select().Recv(ch, got).After(wait).Wait() == 0 && got) answer = std::move(*got);
  bus.Unsubscribe(ch);
  return answer;
}

Response ListPatches(const HttpServerOptions& opts, PubSub& bus, const rt::Context& ctx, const Request& req,
                     const std::vector<std::string>& params) {
  PatchesRequest p;
  p.SyncUUID = params[0];
  if (p.SyncUUID.empty()) return WriteError(ctx, req, rt::Error::New("please provide a sync UUID"));
  p.Offset = ParseIntOr(params[1], 0);
  p.Limit = ParseIntOr(params[2], 10);
  auto store = ReqRespStore(bus, p.SyncUUID, opts.storeWait);
  std::optional<rt::Result<std::vector<merger::PatchPtr>>> patches;
  if (store && opts.loadPatches) patches = opts.loadPatches(*store, p.Offset, p.Limit);
  if (!patches) return WriteError(ctx, req, rt::Error::New("cannot load store"));
  if (!*patches) return WriteError(ctx, req, patches->error());
  Response res = TextResponse(req, boost::beast::http::status::ok, PatchListJSON(**patches), "application/json; charset=utf-8");
  res.set(boost::beast::http::field::cache_control, "no-cache, no-store");
  res.set(boost::beast::http::field::pragma, "no-cache");
  return res;
}

Response LoadConf(config::Global& cfg, const Request& req) {
  cfg.ReadAutoStart();
  return JsonResponse(req, boost::beast::http::status::ok, SettingsJSON(cfg.Data()));
}

// The update server and its key decide which code the agent installs: they
// change only from the agent's own page, and every change is logged.
Response UpdateConf(config::Global& cfg, const rt::Context& ctx, const Request& req, bool fromOwnOrigin) {
  auto g = config::Decode(req.body());
  if (!g) return WriteError(ctx, req, g.error());
  if (g->Updates) {
    auto current = cfg.Updates();
    bool urlChanged = g->Updates->UpdateUrl != current.UpdateUrl;
    bool keyChanged = g->Updates->UpdatePublicKey != current.UpdatePublicKey;
    if ((urlChanged || keyChanged) && !fromOwnOrigin) {
      log::Logger(ctx).Warn("Refused a change of the update server or its public key from outside the agent's own page");
      return JsonResponse(req, boost::beast::http::status::forbidden,
                          {{"error", "the update server and its public key can only be changed from the agent's own page"}});
    }
    if (urlChanged) log::Logger(ctx).Warn("Update server changed from \"" + current.UpdateUrl + "\" to \"" + g->Updates->UpdateUrl + "\"");
    if (keyChanged) log::Logger(ctx).Warn("Update public key changed");
  }
  // The switch is compared with the shortcut as it is now, which may have
  // changed outside the agent.
  if (g->Service) cfg.ReadAutoStart();
  if (auto err = cfg.UpdateGlobals(g->Logs, g->Updates, g->Debugging, g->Service); !err.ok()) return WriteError(ctx, req, err);
  return LoadConf(cfg, req);
}

// "/patches/<uuid>/<offset>/<limit>": the three segments, possibly empty.
std::optional<std::vector<std::string>> PatchParams(const std::string& path) {
  constexpr std::string_view prefix = "/patches/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = prefix.size();
  for (;;) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 3) return std::nullopt;
  for (auto& p : parts) {
    auto un = rt::url::PathUnescape(p);
    if (!un) return std::nullopt;
    p = *un;
  }
  return parts;
}

}  // namespace

// ---- the pipeline ----------------------------------------------------------

Response HttpServer::Impl::RouteRequest(const Request& req) {
  const HttpServerOptions& opts = opts_;
  config::Global& cfg = cfg_;
  PubSub& bus = bus_;
  const rt::Context& ctx = ctx_;
  namespace http = boost::beast::http;
  std::string method(req.method_string());
  // 1. Files of the web interface, before anything else.
  if (auto f = ux::ServeStatic(method, SV(req.target()))) {
    Response res{static_cast<http::status>(f->Status), req.version()};
    if (!f->Location.empty()) res.set(http::field::location, f->Location);
    if (!f->ContentType.empty()) res.set(http::field::content_type, f->ContentType);
    res.keep_alive(req.keep_alive());
    res.body() = std::string(f->Body);
    res.prepare_payload();
    if (req.method() == http::verb::head) res.content_length(f->Length);
    return res;
  }
  // 2. The Host must be the server's own address.
  std::string address = Address();
  if (!EqualFold(SV(req[http::field::host]), address)) return TextResponse(req, http::status::internal_server_error, "Bad Host");

  std::string path(SV(req.target()).substr(0, SV(req.target()).find_first_of("?#")));
  // 3. The websocket routes are taken before the request gets here; a GET
  // that reaches them was not an acceptable upgrade.
  // 4. Cross-origin rules: only the server's own origin.
  std::string_view origin = SV(req[http::field::origin]);
  std::string own = "http://" + address;
  if (!origin.empty() && !EqualFold(origin, own)) return TextResponse(req, http::status::forbidden, "");
  auto withCors = [&](Response res) {
    if (!origin.empty()) {
      res.set(http::field::access_control_allow_origin, std::string(origin));
      res.set(http::field::access_control_allow_credentials, "true");
      res.set(http::field::access_control_expose_headers, "Content-Length");
      res.set(http::field::vary, "Origin");
    }
    return res;
  };
  if (req.method() == http::verb::options && !origin.empty() && req.count(http::field::access_control_request_method)) {
    Response res{http::status::no_content, req.version()};
    res.set(http::field::access_control_allow_origin, std::string(origin));
    res.set(http::field::access_control_allow_credentials, "true");
    res.set(http::field::access_control_allow_methods, "PUT,POST");
    if (auto h = SV(req[http::field::access_control_request_headers]); !h.empty()) {
      res.set(http::field::access_control_allow_headers, std::string(h));
    }
    res.set(http::field::access_control_max_age, "43200");
    res.set(http::field::vary, "Origin");
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }
  // 5. The routes.
  auto verb = req.method();
  if (verb == http::verb::post && path == "/default") return withCors(DefaultDir(opts, ctx, req));
  if (verb == http::verb::post && path == "/tree") return withCors(Ls(opts, ctx, req));
  if (verb == http::verb::put && path == "/tree") return withCors(Mkdir(opts, ctx, req));
  if (verb == http::verb::get) {
    if (auto params = PatchParams(path)) return withCors(ListPatches(opts, bus, ctx, req, *params));
  }
  if (verb == http::verb::get && path == "/config") return withCors(LoadConf(cfg, req));
  if (verb == http::verb::put && path == "/config") return withCors(UpdateConf(cfg, ctx, req, /*fromOwnOrigin=*/!origin.empty()));  // other origins stopped above
  // 6. Anything else: the web interface's page.
  const box::File* index = ux::WebBox().Find("index.html");
  std::string page = index ? std::string(index->Data) : std::string();
  size_t length = page.size();
  if (verb == http::verb::head) page.clear();  // the length of the page, without it
  Response res = TextResponse(req, http::status::ok, std::move(page), "text/html; charset=utf-8");
  if (verb == http::verb::head) res.content_length(length);
  return withCors(std::move(res));
}

}  // namespace tulvo::agent::control
