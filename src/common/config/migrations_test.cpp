/*
 * Checks the upgrades by running them over whole documents written to a temporary file. Cases()
 * pairs each document with values expected afterwards; the first test loads it through Over,
 * upgrades it, reads paths back with At, then upgrades a second time to see that nothing more
 * changes. The generated secret cannot be predicted, so Problems checks only its form. The
 * remaining tests look at a run that fails, the order of the migrations and the version comparison
 * that one of them depends on.
 */
#include "common/config/migrations.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/testutil/tempdir.h"

#include "os-config/source/file/file.h"

namespace tulvo::config {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using Folder = testutil::TempDir;

// The inner braces make sure the file is flushed and closed before the source reads it. An hour's
// poll interval far outlasts a test.
std::shared_ptr<osconfig::Config> Over(const std::string& file, const std::string& text) {
  { std::ofstream(file, std::ios::binary) << text; }
  osconfig::Options o;
  o.PollInterval = std::chrono::hours(1);
  o.Sources = {osconfig::file::NewSource({.Name = file})};
  return osconfig::NewOS(std::move(o));
}

// A missing key, or a step into something that is not an object, gives null, which lets a case
// state absence as nullptr. Paths split at slashes, so "dovra.web.oauth" stays one key.
json At(const json& doc, const std::string& path) {
  const json* at = &doc;
  for (const auto& k : osconfig::SplitPath(path)) {
    if (!at->is_object() || !at->contains(k)) return nullptr;
    at = &(*at)[k];
  }
  return *at;
}

const std::string A = "https://files.example.com";

// The main test picks out three cases by name for extra client checks, so renaming one of those
// here without the test would skip its checks unnoticed.
struct Case {
  std::string name;
  std::string doc;                           // "" for the sample
  std::string version;                       // the config service's "version" file, when not empty
  std::vector<std::pair<std::string, json>> want;  // null: absent
};

// The sample's clients with another order or without the frontend.
json SampleClients() { return At(json::parse(SampleConfig()), "services/dovra.web.oauth/staticClients"); }

// Three documents are edits of the sample: one with a public address, one with the first two
// clients swapped as well, and one with the frontend then removed. The others, apart from the
// sample itself, are small literals holding the keys their migrations look at.
std::vector<Case> Cases() {
  json sample = json::parse(SampleConfig());
  json withUrl = sample;
  withUrl["defaults"]["url"] = A;
  json syncFirst = sample;
  syncFirst["defaults"]["url"] = A;
  auto& cl = syncFirst["services"]["dovra.web.oauth"]["staticClients"];
  std::swap(cl[0], cl[1]);
  json noFrontend = syncFirst;
  // Index 1 is the frontend by now, as the swap above moved it down from 0.
  noFrontend["services"]["dovra.web.oauth"]["staticClients"].erase(1);
  // The parameter is followed by '&' here, so a version before 1.4.1 has it removed; in dsnAtEnd
  // it comes last and is kept even for 1.3.9.
  const std::string dsnDoc = R"({"defaults": {"database": "main"}, "databases": {"main": {"driver": "mysql",
      "dsn": "u:p@tcp(h:3306)/db?allowNativePasswords=false&parseTime=true"}}})";
  const std::string dsnAtEnd = R"({"defaults": {"database": "main"}, "databases": {"main": {"driver": "mysql",
      "dsn": "u:p@tcp(h:3306)/db?parseTime=true&allowNativePasswords=false"}}})";
  // The last two cases expect no values here and rely on the client checks in the test. Among the
  // nested connectors only the ldap one is lifted, to the end of the list: dovra-api is filtered
  // out, 7 is no object and {"id": "untyped"} has no type. The "1.4.0" version ends in a newline
  // to show that the text is trimmed.
  return {
      {"sample", "", "", {{"services/dovra.web.oauth/staticClients", SampleClients()},
                          {"services/dovra.web.oauth/issuer", nullptr},
                          {"defaults/update/updateUrl", "https://updatecenter.dovra.com/"},
                          {"services/dovra.grpc.update/channel", "stable"}}},
      {"legacy keys",
       R"({"services": {"dovra.grpc.update": {"publicKey": "K", "updateUrl": "U", "channel": "beta"},
           "dovra.api.websocket": {"a": 1}, "dovra.api.rest": {"b": 2}, "dovra.grpc.mailer": {"sender": {"executable": "/bin/mail", "host": "h"}},
           "dovra.grpc.auth": {"dex": {"connectors": [{"type": "ldap", "id": "l"}], "other": 1}}},
           "ports": {"dovra.api.rest": 8080}})",
       "",
       {{"defaults/update/publicKey", "K"},
        {"defaults/update/updateUrl", "U"},
        {"services/dovra.grpc.update", {{"channel", "beta"}}},
        {"services/dovra.gateway.websocket", {{"a", 1}}},
        {"services/dovra.api.websocket", nullptr},
        {"services/dovra.gateway.rest", {{"b", 2}}},
        {"ports/dovra.gateway.rest", 8080},
        {"ports/dovra.api.rest", nullptr},
        {"defaults/sendmail", "/bin/mail"},
        {"services/dovra.grpc.mailer/sender", {{"host", "h"}}},
        {"services/dovra.web.oauth/connectors", json::parse(R"([{"type": "ldap", "id": "l"}])")},
        {"services/dovra.grpc.auth", json::object()},
        {"frontend/plugin/editor.libreoffice/LIBREOFFICE_SSL", true},
        {"services/dovra.web.oauth/cors/public", {{"allowedOrigins", "*"}}},
        {"services/dovra.web.oauth/staticClients/0/audience", nullptr}}},
      {"old DSN", dsnDoc, "1.4.0\n", {{"databases/main/dsn", "u:p@tcp(h:3306)/db?parseTime=true"}}},
      {"DSN of 1.4.1", dsnDoc, "1.4.1", {{"databases/main/dsn", "u:p@tcp(h:3306)/db?allowNativePasswords=false&parseTime=true"}}},
      {"DSN text at the end", dsnAtEnd, "1.3.9", {{"databases/main/dsn", "u:p@tcp(h:3306)/db?parseTime=true&allowNativePasswords=false"}}},
      {"DSN without version", dsnDoc, "", {{"databases/main/dsn", "u:p@tcp(h:3306)/db?allowNativePasswords=false&parseTime=true"}}},
      {"nested connectors",
       R"({"services": {"dovra.web.oauth": {"connectors": [{"type": "dovra", "id": "dovra", "config": {"keep": 1,
           "dovraconnectors": [{"type": "dovra-api", "id": "api"}, {"type": "ldap", "id": "l"}, 7, {"id": "untyped"}]}},
           {"id": "no type"}]}}})",
       "",
       {{"services/dovra.web.oauth/connectors",
         json::parse(R"([{"type": "dovra", "id": "dovra", "config": {"keep": 1}}, {"id": "no type"}, {"type": "ldap", "id": "l"}])")}}},
      {"ACME v1", R"({"cert": {"proxy": {"caUrl": "https://acme-v01.api.letsencrypt.org/directory"}}})", "",
       {{"cert/proxy/caUrl", "https://acme-v02.api.letsencrypt.org/directory"}}},
      {"refresh-token limit",
       R"({"services": {"dovra.web.oauth": {"staticClients": [{"client_id": "tulvo-mobile"}, {"client_id": "tulvo-frontend"}]}}})", "",
       {{"services/dovra.web.oauth/staticClients",
         json::parse(R"([{"client_id": "tulvo-mobile"}, {"client_id": "tulvo-frontend", "revokeRefreshTokenAfterInactivity": "2h"}])")}}},
      {"public address", withUrl.dump(), "",
       {{"services/dovra.web.oauth/issuer", A + "/oidc/"},
        {"services/dovra.web.oauth/insecureRedirects", {A + "/auth/callback"}}}},
      {"sync client before the frontend", syncFirst.dump(), "", {}},
      {"no frontend", noFrontend.dump(), "", {}},
  };
}

// Returns what is wrong, or an empty string when nothing is. A missing or non-string secret reads
// as "" and fails the length check.
std::string Problems(const json& doc) {
  std::string secret = At(doc, "services/dovra.web.oauth/secret").is_string()
                           ? At(doc, "services/dovra.web.oauth/secret").get<std::string>()
                           : "";
  if (secret.size() != 32 ||
      secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~") != std::string::npos)
    return "bad secret '" + secret + "'";
  return "";
}

TEST(Migrations, DocumentsAndTheirUpgrades) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, with the services directory set to lie inside it, keeps a
    // version file written by one case from being seen by the next.
    Folder dir;
    ::setenv("TULVO_SERVICES_DIR", (dir.path() + "/services").c_str(), 1);
    if (!c.version.empty()) {
      fs::create_directories(dir.path() + "/services/dovra.grpc.config");
      std::ofstream(dir.path() + "/services/dovra.grpc.config/version") << c.version;
    }
    auto cfg = Over(dir.path() + "/dovra.json", c.doc.empty() ? SampleConfig() : c.doc);
    json before = json::parse(cfg->Bytes());
    testing::internal::CaptureStdout();
    auto changed = UpgradeConfigsIfRequired(*cfg);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(changed.has_value()) << changed.error().Message();
    // Holds for each case, since none of the documents comes with a secret and at least that is
    // added.
    EXPECT_TRUE(*changed);
    json after = json::parse(cfg->Bytes());
    EXPECT_EQ(Problems(after), "");
    for (const auto& [path, want] : c.want) EXPECT_EQ(At(after, path), want) << path;
    if (c.doc.empty()) {
      // Only the secret is added to the sample.
      json added = after;
      added["services"]["dovra.web.oauth"].erase("secret");
      EXPECT_EQ(added, before);
      EXPECT_EQ(out, "[Configs] Upgrading: setting default config services/dovra.web.oauth/secret\n");
    }
    if (c.name == "public address" || c.name == "sync client before the frontend" || c.name == "no frontend") {
      json clients = At(after, "services/dovra.web.oauth/staticClients");
      json front, sync, cli;
      for (const auto& cl : clients) {
        if (cl["client_id"] == "tulvo-frontend") front = cl;
        if (cl["client_id"] == "tulvo-sync") sync = cl;
        if (cl["client_id"] == "tulvo-client") cli = cl;
      }
      EXPECT_EQ(front["audience"], json({A}));
      EXPECT_EQ(front["redirect_uris"], json({A + "/auth/callback"}));
      EXPECT_EQ(front["post_logout_redirect_uris"], json({A + "/auth/logout"}));
      // The loopback redirects have none of the endings Rehosted looks for and must survive, while
      // "/oauth2/oob" takes the public address.
      EXPECT_EQ(sync["redirect_uris"],
                json({"http://localhost:3000/servers/callback", "http://localhost:[3636-3666]/servers/callback"}));
      EXPECT_EQ(cli["redirect_uris"], json({"http://localhost:3000/servers/callback", A + "/oauth2/oob"}));
      if (c.name == "no frontend") {
        EXPECT_EQ(clients[0]["client_id"], "tulvo-frontend");
        // Put in without the limit, which the last migration then adds.
        EXPECT_EQ(clients[0]["revokeRefreshTokenAfterInactivity"], "2h");
        // Three clients were left after the erase, and the frontend is put back as the fourth.
        EXPECT_EQ(clients.size(), 4u);
      }
      EXPECT_NE(out.find("[Configs] Upgrading: updating staticClients\n"), std::string::npos) << out;
    }
    // A second run on the output changes nothing.
    testing::internal::CaptureStdout();
    auto again = UpgradeConfigsIfRequired(*cfg);
    std::string out2 = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again) << out2;
    // Comparing the whole document also shows that the first run's secret is kept, although
    // SetDefaultConfig draws a new one on each run.
    EXPECT_EQ(json::parse(cfg->Bytes()), after);
    EXPECT_EQ(out2, "");
  }
  ::unsetenv("TULVO_SERVICES_DIR");
}

// An object where the connector list belongs makes moveDovraConnectors fail, after earlier steps
// have already set defaults in memory. The test asks for a failed result whose message carries the
// step's name, which UpgradeConfigsIfRequired adds.
TEST(Migrations, ConnectorsThatAreNoListEndTheRunUnchanged) {
  Folder dir;
  auto cfg = Over(dir.path() + "/dovra.json", R"({"services": {"dovra.web.oauth": {"connectors": {"type": "dovra"}}}})");
  testing::internal::CaptureStdout();
  auto changed = UpgradeConfigsIfRequired(*cfg);
  (void)testing::internal::GetCapturedStdout();
  ASSERT_FALSE(changed.has_value());
  EXPECT_NE(changed.error().Message().find("moveDovraConnectors"), std::string::npos) << changed.error().Message();
}

// Later migrations depend on earlier ones, so the full order is pinned; a new entry has to be
// added here as well.
TEST(Migrations, TheyRunInTheirOrder) {
  std::vector<std::string> names;
  for (const auto& m : ConfigsMigrations()) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"renameServices1", "deleteConfigKeys", "setDefaultConfig", "forceDefaultConfig",
                                             "dsnRemoveAllowNativePassword", "updateLeCaURL", "moveDovraConnectors",
                                             "missingRefreshTokenInactivity"}));
}

// "1.4" is padded to 1.4.0, "v1.10.0" ranks above 1.4.1 because 10 and 4 are compared as numbers,
// a pre-release ranks below its release, and build text is ignored. One side that does not parse
// is enough for nullopt.
TEST(Migrations, VersionOrder) {
  struct {
    const char *a, *b;
    std::optional<int> want;
  } cases[] = {{"1.4.0", "1.4.1", -1}, {"1.4.1", "1.4.1", 0}, {"v1.10.0", "1.4.1", 1}, {"1.4", "1.4.1", -1},
               {"1.4.1-rc1", "1.4.1", -1}, {"1.4.1+build", "1.4.1", 0}, {"x", "1.4.1", std::nullopt}, {"1..2", "1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(internal::CompareVersions(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace tulvo::config
