/*
 * Brings a configuration document up to date by running a fixed list of small steps over it.
 * UpgradeConfigsIfRequired calls them in order on the same osconfig::Config; a step reads values,
 * writes only where something has to differ, and returns whether it changed anything. Later steps
 * build on earlier ones: connectors are moved before their old parent is deleted, and missing
 * clients are added before their addresses are corrected. Because the steps check before they
 * write, a second run on the result normally finds nothing to do.
 */
#include "common/config/migrations.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "common/config/stdlog.h"
#include "common/config/workdir.h"

namespace tulvo::config {

namespace {

using json = nlohmann::json;
using osconfig::Path;

void Notice(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string Joined(const Path& p) {
  std::string out;
  for (const auto& k : p) out += (out.empty() ? "" : "/") + k;
  return out;
}

// Null stands alike for a missing key, a stored null and a value that does not scan, so callers
// need no separate error path.
json Decode(osconfig::Config& c, const Path& p) {
  json j;
  if (!c.Get(p).Scan(&j).ok()) return nullptr;
  return j;
}

bool Present(osconfig::Config& c, const Path& p) { return !Decode(c, p).is_null(); }

// A value in the plain form notices show it in.
std::string Plain(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::null:
      return "<nil>";
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) out += (first ? "" : " ") + k + ":" + Plain(e), first = false;
      return out + "]";
    }
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + Plain(v[i]);
      return out + "]";
    }
    default:
      return v.dump();
  }
}

std::optional<std::vector<std::string>> Texts(const json& v) {
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A list of objects; a null list is an empty one.
std::optional<json> Objects(const json& v) {
  if (v.is_null()) return json::array();
  if (!v.is_array()) return std::nullopt;
  for (const auto& e : v)
    if (!e.is_object()) return std::nullopt;
  return v;
}

// Same length, and every text of a occurs in b.
bool SameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (const auto& t : a)
    if (std::find(b.begin(), b.end(), t) == b.end()) return false;
  return true;
}

const Path kClients = {"services", "dovra.web.oauth", "staticClients"};
const Path kConnectors = {"services", "dovra.web.oauth", "connectors"};
const std::string kFrontend = "tulvo-frontend";
const char* const kLoopback = "http://localhost:3000/servers/callback";
const char* const kLoopbackRange = "http://localhost:[3636-3666]/servers/callback";

json Client(const std::string& id, const std::string& name) {
  return {{"client_id", id},
          {"client_name", name},
          {"grant_types", {"authorization_code", "refresh_token"}},
          {"response_types", {"code", "token", "id_token"}},
          {"scope", "openid email profile dovra offline"}};
}

// ForceDefaultConfig passes false for withInactivity, as the last migration then adds the limit.
// Braces around a single text make a one-element JSON array, the shape Texts expects.
json Frontend(const std::string& external, bool withInactivity) {
  json c = Client(kFrontend, "TulvoFrontend Application");
  c["audience"] = {external};
  c["redirect_uris"] = {external + "/auth/callback"};
  c["post_logout_redirect_uris"] = {external + "/auth/logout"};
  if (withInactivity) c["revokeRefreshTokenAfterInactivity"] = "2h";
  return c;
}

// The default when no clients are stored. With an empty address the redirects are bare paths such
// as "/auth/callback", which ForceDefaultConfig completes in a run after an address is set.
json CanonicalClients(const std::string& external) {
  json sync = Client("tulvo-sync", "TulvoSync Application");
  sync["redirect_uris"] = {kLoopback, kLoopbackRange};
  json cli = Client("tulvo-client", "Tulvo Client CLI Tool");
  cli["redirect_uris"] = {kLoopback, external + "/oauth2/oob"};
  json mobile = Client("tulvo-mobile", "Mobile Applications");
  mobile["redirect_uris"] = {"tulvoauth://callback"};
  return json::array({Frontend(external, true), sync, cli, mobile});
}

std::string External(osconfig::Config& c) { return c.Get({"defaults", "url"}).String(); }

// Pairs of old and new path, split at slashes since the keys themselves contain dots. The
// connectors are taken out of dex here because DeleteConfigKeys drops the whole of dex next.
const std::vector<std::pair<std::string, std::string>>& Renames() {
  static const auto* r = new std::vector<std::pair<std::string, std::string>>{
      {"services/dovra.api.websocket", "services/dovra.gateway.websocket"},
      {"services/dovra.grpc.gateway.data", "services/dovra.gateway.data"},
      {"services/dovra.grpc.gateway.proxy", "services/dovra.gateway.proxy"},
      {"services/dovra.rest.gateway.dav", "services/dovra.gateway.dav"},
      {"services/dovra.rest.gateway.wopi", "services/dovra.gateway.wopi"},
      {"ports/dovra.api.rest", "ports/dovra.gateway.rest"},
      {"services/dovra.api.rest", "services/dovra.gateway.rest"},
      {"services/dovra.api.front-plugins", "services/dovra.web.statics"},
      {"services/dovra.grpc.auth/dex/connectors", "services/dovra.web.oauth/connectors"},
      {"services/dovra.grpc.mailer/sender/executable", "defaults/sendmail"},
      {"services/dovra.grpc.update/publicKey", "defaults/update/publicKey"},
      {"services/dovra.grpc.update/updateUrl", "defaults/update/updateUrl"},
  };
  return *r;
}

const char* const kDeletes[] = {"services/dovra.grpc.auth/dex", "services/dovra.grpc.mailer/sender/executable",
                                "services/dovra.grpc.update/publicKey", "services/dovra.grpc.update/updateUrl"};

rt::Result<bool> RenameServices1(osconfig::Config& c) {
  bool changed = false;
  for (const auto& [from, to] : Renames()) {
    Path old = osconfig::SplitPath(from);
    if (!Present(c, old)) continue;
    Notice("[Configs] Upgrading: renaming key " + from + " to " + to + "\n");
    // The value must reach its new place before the old key goes, e.g. 8080 from
    // ports/dovra.api.rest to ports/dovra.gateway.rest. With the old key gone, the next run skips
    // this pair.
    c.Set(c.Get(old), osconfig::SplitPath(to));
    c.Del(old);
    changed = true;
  }
  return changed;
}

rt::Result<bool> DeleteConfigKeys(osconfig::Config& c) {
  bool changed = false;
  for (const char* key : kDeletes) {
    Path p = osconfig::SplitPath(key);
    if (!Present(c, p)) continue;
    Notice(std::string("[Configs] Upgrading: deleting key ") + key + "\n");
    c.Del(p);
    changed = true;
  }
  return changed;
}

// 32 characters of the 66 allowed in a client secret, without modulo bias:
// only bytes below 3 * 66 are used.
rt::Result<std::string> Secret() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  std::string out;
  unsigned char buf[64];
  while (out.size() < 32) {
    if (RAND_bytes(buf, sizeof buf) != 1) return std::unexpected(rt::Error::New("cannot read random bytes for the secret"));
    // 256 is not a multiple of 66: keeping 198 to 255 would give the first 58 characters a fourth
    // byte value each, against three for the rest.
    for (unsigned char b : buf)
      if (b < 198 && out.size() < 32) out.push_back(kChars[b % 66]);
  }
  return out;
}

rt::Result<bool> SetDefaultConfig(osconfig::Config& c) {
  // Drawn on each run, even when a secret is already stored, because the table below needs a
  // value; a failure here returns before any default is set.
  TULVO_ASSIGN_OR_RETURN(std::string secret, Secret());
  const std::string external = External(c);
  const Path secretPath = {"services", "dovra.web.oauth", "secret"};
  const std::vector<std::pair<Path, json>> defaults = {
      {{"frontend", "plugin", "editor.libreoffice", "LIBREOFFICE_HOST"}, "localhost"},
      {{"frontend", "plugin", "editor.libreoffice", "LIBREOFFICE_PORT"}, "9980"},
      {{"frontend", "plugin", "editor.libreoffice", "LIBREOFFICE_SSL"}, true},
      {{"services", "dovra.web.oauth", "cors", "public"}, {{"allowedOrigins", "*"}}},
      {secretPath, secret},
      {kClients, CanonicalClients(external)},
  };
  bool changed = false;
  for (const auto& [path, value] : defaults) {
    // Only a missing or null value is filled in; a stored false for LIBREOFFICE_SSL, for example,
    // is present and stays.
    if (Present(c, path)) continue;
    if (path == secretPath) {
      Notice("[Configs] Upgrading: setting default config " + Joined(path) + "\n");
    } else {
      Notice("[Configs] Upgrading: setting default config " + Joined(path) + " to " + Plain(value) + "\n");
    }
    c.Set(value, path);
    changed = true;
  }
  return changed;
}

// A redirect of another host rewritten to the public address.
std::string Rehosted(const std::string& uri, const std::string& external) {
  // Matching is by ending only, so "/auth/logout" on another host becomes the external address
  // plus "/auth/logout". The loopback redirects end in "/servers/callback" and the mobile one in
  // "//callback", so they pass through unchanged.
  for (const char* suffix : {"/oauth2/oob", "/auth/callback", "/auth/logout"}) {
    std::string want = external + suffix;
    std::string_view s(suffix);
    if (uri.size() >= s.size() && uri.compare(uri.size() - s.size(), s.size(), s) == 0) return uri == want ? uri : want;
  }
  return uri;
}

rt::Result<bool> ForceDefaultConfig(osconfig::Config& c) {
  const std::string external = External(c);
  // Without a public address the derived values would be bare paths like "/oidc/", so nothing is
  // forced.
  if (external.empty()) return false;
  bool changed = false;
  const Path issuerPath = {"services", "dovra.web.oauth", "issuer"};
  const json issuer = external + "/oidc/";
  if (Decode(c, issuerPath) != issuer) {
    Notice("[Configs] Upgrading: setting default config " + Joined(issuerPath) + " to " + Plain(issuer) + "\n");
    c.Set(issuer, issuerPath);
    changed = true;
  }
  const Path insecurePath = {"services", "dovra.web.oauth", "insecureRedirects"};
  const std::vector<std::string> insecure = {external + "/auth/callback"};
  if (Texts(Decode(c, insecurePath)).value_or(std::vector<std::string>{}) != insecure) {
    Notice("[Configs] Upgrading: setting default config " + Joined(insecurePath) + " to " + Plain(json(insecure)) + "\n");
    c.Set(json(insecure), insecurePath);
    changed = true;
  }
  auto clients = Objects(Decode(c, kClients));
  // A value that is not a list of objects is left as it is, yet the issuer or the insecure
  // redirects may already have been written, so changed is returned rather than false.
  if (!clients) return changed;
  const json canonical = Frontend(external, false);
  bool clientsChanged = false, frontendSeen = false;
  for (json& client : *clients) {
    // The null default makes a client without client_id compare unequal instead of throwing. Only
    // the first frontend entry is aligned with the canonical one, and its fields other than the
    // three lists are kept.
    if (!frontendSeen && client.value("client_id", json()) == kFrontend) {
      frontendSeen = true;
      for (const char* key : {"audience", "redirect_uris", "post_logout_redirect_uris"}) {
        auto have = client.contains(key) ? Texts(client[key]) : std::nullopt;
        auto want = *Texts(canonical[key]);
        if (!client.contains(key) || !have || !SameTexts(*have, want)) {
          client[key] = canonical[key];
          clientsChanged = true;
        }
      }
    }
    // Runs for the other clients too, which is how the "/oauth2/oob" redirect of tulvo-client
    // follows a change of address.
    for (const char* key : {"redirect_uris", "post_logout_redirect_uris"}) {
      if (!client.contains(key) || !client[key].is_array()) continue;
      for (json& uri : client[key]) {
        if (!uri.is_string()) continue;
        std::string now = Rehosted(uri.get<std::string>(), external);
        if (now != uri.get<std::string>()) {
          uri = now;
          clientsChanged = true;
        }
      }
    }
  }
  if (!frontendSeen) {
    clients->insert(clients->begin(), canonical);
    clientsChanged = true;
  }
  if (clientsChanged) {
    Notice("[Configs] Upgrading: updating staticClients\n");
    // clients is a decoded copy, so none of the edits above reach the document until this Set.
    c.Set(*clients, kClients);
    changed = true;
  }
  return changed;
}

std::string Trimmed(std::string s) {
  const char* ws = " \t\r\n\v\f";
  // For a string of whitespace alone both searches give npos: the first erase empties s, and npos
  // + 1 wraps to 0, making the second a no-op.
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// Applies only when the services directory holds a version file naming a version before 1.4.1:
// "1.4.0" qualifies, "1.4.1" does not. A missing file, a version that does not parse or no default
// database means no change, not an error.
rt::Result<bool> DsnRemoveAllowNativePassword(osconfig::Config& c) {
  auto services = ApplicationWorkingDir(ApplicationDirServices);
  if (!services.has_value()) return false;
  std::ifstream in(*services + "/dovra.grpc.config/version", std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string version = Trimmed(ss.str());
  if (version.empty()) return false;
  auto cmp = internal::CompareVersions(version, "1.4.1");
  if (!cmp || *cmp >= 0) return false;
  std::string name = c.Get({"defaults", "database"}).String();
  if (name.empty()) return false;
  const Path dsnPath = {"databases", name, "dsn"};
  std::string dsn = c.Get(dsnPath).String();
  // The '&' belongs to the search text so that the remaining parameters still join up:
  // "?allowNativePasswords=false&parseTime=true" becomes "?parseTime=true". As the last parameter,
  // with no '&' behind it, the setting is not matched and stays.
  const std::string bad = "allowNativePasswords=false&";
  size_t at = dsn.find(bad);
  if (at == std::string::npos) return false;
  dsn.erase(at, bad.size());
  Notice("[Configs] Upgrading DSN to support new MySQL authentication plugin\n");
  c.Set(json(dsn), dsnPath);
  return true;
}

rt::Result<bool> UpdateLeCaURL(osconfig::Config& c) {
  const Path p = {"cert", "proxy", "caUrl"};
  if (Decode(c, p) != json("https://acme-v01.api.letsencrypt.org/directory")) return false;
  Notice("[Configs] Upgrading: rather use acme v2 API to generate Let's Encrypt certificates\n");
  c.Set(json("https://acme-v02.api.letsencrypt.org/directory"), p);
  return true;
}

rt::Result<bool> MoveDovraConnectors(osconfig::Config& c) {
  auto list = Objects(Decode(c, kConnectors));
  // Unlike the client steps, which leave a malformed value alone, this returns an error, and that
  // ends the whole run.
  if (!list) return std::unexpected(rt::Error::New("connectors at " + Joined(kConnectors) + " are not a list of objects"));
  if (list->empty()) return false;
  bool appended = false;
  // The bound is fixed up front so that connectors appended below are not searched themselves.
  const size_t atStart = list->size();
  for (size_t i = 0; i < atStart; ++i) {
    json& connector = (*list)[i];
    auto type = connector.find("type");
    if (type == connector.end() || !type->is_string()) {
      StdLog("Connector type missing, skipping");
      continue;
    }
    if (*type != "dovra") continue;
    auto cfg = connector.find("config");
    if (cfg == connector.end() || !cfg->is_object()) continue;
    auto nested = cfg->find("dovraconnectors");
    if (nested == cfg->end() || !nested->is_array()) continue;
    // The nested connectors are copied out first: erasing the key destroys nested, and push_back
    // may reallocate the list, after which connector, cfg and type must not be used.
    json lifted = json::array();
    for (const json& n : *nested) {
      if (!n.is_object()) continue;
      auto t = n.find("type");
      if (t != n.end() && t->is_string() && *t != "dovra-api") lifted.push_back(n);
    }
    cfg->erase("dovraconnectors");
    for (json& n : lifted) list->push_back(std::move(n)), appended = true;
  }
  // Erasures so far were made in the decoded copy only, so when nothing was lifted the document
  // keeps its nested list, e.g. one with just a dovra-api entry.
  if (!appended) return false;
  c.Set(*list, kConnectors);
  return true;
}

rt::Result<bool> MissingRefreshTokenInactivity(osconfig::Config& c) {
  auto clients = Objects(Decode(c, kClients));
  if (!clients) return false;
  for (json& client : *clients) {
    // Looks for the key, not its value, so a limit already set is kept whatever it is. The first
    // frontend client without one gets it and ends the search.
    if (client.contains("revokeRefreshTokenAfterInactivity") || client.value("client_id", json()) != kFrontend) continue;
    client["revokeRefreshTokenAfterInactivity"] = "2h";
    c.Set(*clients, kClients);
    return true;
  }
  return false;
}

struct SemVer {
  std::vector<uint64_t> nums;
  std::string pre;
};

std::optional<SemVer> ParseSemVer(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  // Build text is cut before the dash is looked for, so "1.4.1+a-b" is not taken for a
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  SemVer v;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(s.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    s = s.substr(0, dash);
  }
  size_t i = 0;
  while (true) {
    // At most 18 digits are read per part, which fits uint64_t without overflow; a 19th is then
    // neither the end nor a '.', and the text is refused.
    size_t j = i;
    uint64_t n = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i < 18) n = n * 10 + static_cast<uint64_t>(s[j++] - '0');
    // No digit at this place: "", "x", "1..2" and "1." are refused here.
    if (j == i) return std::nullopt;
    v.nums.push_back(n);
    if (j == s.size()) break;
    if (s[j] != '.' || v.nums.size() == 3) return std::nullopt;
    i = j + 1;
  }
  // A short version is padded, so "1.4" equals "1.4.0".
  v.nums.resize(3, 0);
  return v;
}

}  // namespace

namespace internal {
std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto x = ParseSemVer(a), y = ParseSemVer(b);
  if (!x || !y) return std::nullopt;
  // The vectors compare part by part as numbers, so 1.10.0 is above 1.4.1. With equal numbers a
  // release ranks above its pre-releases, and two pre-releases are ordered as plain text.
  if (x->nums != y->nums) return x->nums < y->nums ? -1 : 1;
  if (x->pre == y->pre) return 0;
  if (x->pre.empty()) return 1;
  if (y->pre.empty()) return -1;
  return x->pre < y->pre ? -1 : 1;
}
}  // namespace internal

// Connectors must reach dovra.web.oauth before moveDovraConnectors reads them there, and
// missingRefreshTokenInactivity comes after forceDefaultConfig, which can insert a frontend client
// without the limit. The names appear in error messages.
const std::vector<NamedMigration>& ConfigsMigrations() {
  static const auto* m = new std::vector<NamedMigration>{
      {"renameServices1", RenameServices1},
      {"deleteConfigKeys", DeleteConfigKeys},
      {"setDefaultConfig", SetDefaultConfig},
      {"forceDefaultConfig", ForceDefaultConfig},
      {"dsnRemoveAllowNativePassword", DsnRemoveAllowNativePassword},
      {"updateLeCaURL", UpdateLeCaURL},
      {"moveDovraConnectors", MoveDovraConnectors},
      {"missingRefreshTokenInactivity", MissingRefreshTokenInactivity},
  };
  return *m;
}

rt::Result<bool> UpgradeConfigsIfRequired(osconfig::Config& config) {
  bool changed = false;
  for (const auto& m : ConfigsMigrations()) {
    auto r = m.run(config);
    if (!r.has_value()) return std::unexpected(rt::Wrapf(r.error(), "{}", m.name));
    changed = *r || changed;
  }
  return changed;
}

}  // namespace tulvo::config
