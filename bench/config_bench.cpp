// One poll of the configuration object: the file read, merged and made into a
// new tree, and every path watcher offered its value, with a document the
// size of the server's built-in sample (about 3 KB, 25 services), against
// the same poll with nobody watching. Each watcher's value is copied out of
// the new tree and offered whether its queue has room or not, so unread
// watchers cost what read ones do. Each figure is the CPU time of one poll
// on the polling task.
#include <benchmark/benchmark.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "os-config/config.h"
#include "os-config/source/file/file.h"
#include "tests/testutil/tempdir.h"

namespace {

using tulvo::osconfig::Path;

nlohmann::json SampleSized() {
  nlohmann::json doc;
  doc["defaults"]["update"] = {{"publicKey", std::string(450, 'k')}, {"updateUrl", "https://update.example.com/a/update-server"}};
  doc["ports"]["nats"] = 4222;
  doc["frontend"]["secureHeaders"] = {{"X-XSS-Protection", "1; mode=block"}};
  doc["frontend"]["plugin"]["editor.libreoffice"] = {
      {"LIBREOFFICE_HOST", "localhost"}, {"LIBREOFFICE_PORT", "9980"}, {"LIBREOFFICE_SSL", true}};
  for (const char* s : {"config", "role", "workspace", "acl", "tree", "meta", "data-key", "user-key", "changes", "user-meta"})
    doc["services"][std::string("dovra.grpc.") + s]["dsn"] = "default";
  doc["services"]["dovra.grpc.user"] = {
      {"dsn", "default"},
      {"tables", {{"tree", "idm_user_tree"}, {"nodes", "idm_user_nodes"}, {"roles", "idm_user_roles"}, {"attributes", "idm_user_attributes"}}}};
  doc["services"]["dovra.grpc.mailer"] = {
      {"queue", {{"@value", "boltdb"}}},
      {"sender", {{"@value", "smtp"}, {"host", "smtp.example.com"}, {"password", ""}, {"port", 465}, {"user", "name"}}}};
  for (const char* s : {"dovra.thumbs_store", "dovra.docstore-binaries", "dovra.versions-store"})
    doc["services"][s] = {{"datasource", "default"}, {"bucket", "thumbs"}};
  doc["services"]["dovra.grpc.search"]["indexContent"] = false;
  doc["services"]["dovra.grpc.policy"]["dsn"] = "databaseParseTime";
  doc["services"]["dovra.grpc.update"]["channel"] = "stable";
  doc["services"]["dovra.grpc.tasks"]["fork"] = true;
  nlohmann::json clients = nlohmann::json::array();
  for (int i = 0; i < 4; ++i) {
    clients.push_back({{"id", "client-" + std::to_string(i)},
                       {"name", "Client " + std::to_string(i)},
                       {"redirectURIs", {"http://EXTERNAL_HOST/auth/callback", "http://EXTERNAL_HOST/auth/logout"}},
                       {"revokeRefreshTokenAfterInactivity", "2h"}});
  }
  doc["services"]["dovra.web.oauth"] = {{"connectors", {{{"type", "dovra"}, {"id", "dovra"}, {"name", "Dovra Tulvo"}}}},
                                        {"cors", {{"public", {{"allowedOrigins", "*"}}}}},
                                        {"staticClients", clients}};
  return doc;
}

// 100 paths of the document, services and their settings first.
std::vector<Path> WatchedPaths(const nlohmann::json& doc) {
  std::vector<Path> paths;
  for (const auto& [name, svc] : doc["services"].items()) {
    paths.push_back({"services", name});
    for (const auto& [key, _] : svc.items()) paths.push_back({"services", name, key});
  }
  for (int i = 0; paths.size() < 100; ++i) paths.push_back({"frontend", "plugin", "missing-" + std::to_string(i)});
  paths.resize(100);
  return paths;
}

struct Setup {
  Setup() {
    const nlohmann::json doc = SampleSized();
    std::ofstream(dir.Join("dovra.json")) << doc.dump(2);
    cfg = tulvo::osconfig::NewOS(
        {.PollInterval = std::chrono::hours(1), .Sources = {tulvo::osconfig::file::NewSource({.Name = dir.Join("dovra.json")})}});
    for (const Path& p : WatchedPaths(doc)) watchers.push_back(std::move(*cfg->Watch(p)));
  }
  tulvo::testutil::TempDir dir;
  std::shared_ptr<tulvo::osconfig::Config> cfg;
  std::vector<std::unique_ptr<tulvo::osconfig::Watcher>> watchers;
};

void BM_Poll100Watchers(benchmark::State& state) {
  Setup s;
  state.counters["bytes"] = static_cast<double>(s.cfg->Bytes().size());
  for (auto _ : state) s.cfg->Sync();
}
BENCHMARK(BM_Poll100Watchers)->Unit(benchmark::kMicrosecond);

// The base: the same poll with nobody watching.
void BM_PollNoWatchers(benchmark::State& state) {
  Setup s;
  s.watchers.clear();
  for (auto _ : state) s.cfg->Sync();
}
BENCHMARK(BM_PollNoWatchers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
