/*
 * Holds the one configuration of the process in a shared State that Default fills through Build.
 * Build readies the version store and the file, loads the file with NewLocal, runs the migrations,
 * and either keeps that object or replaces it with a second one read from disk. Get, Watch and the
 * database look-ups all go through Default, so whichever comes first triggers the build. The store
 * pointer has its own mutex because VersionsStore can read it while a build is still running.
 */
#include "common/config/config.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/config/file/file.h"
#include "common/config/migrations.h"
#include "common/config/startup.h"
#include "common/config/stdlog.h"
#include "os-config/source/file/file.h"

namespace tulvo::config {

namespace {

using json = nlohmann::json;

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once, so a notice is not left in the buffer if the process ends without a normal
  // exit.
  std::fflush(stdout);
}

std::string ConfigPath() { return DovraConfigDir() + "/" + DovraConfigFile; }

struct State {
  std::once_flag once;
  // Starts as an error, so the field holds a well-defined result until Build's outcome replaces
  // it.
  rt::Result<std::shared_ptr<Config>> config = std::unexpected(rt::Error::New("configuration not built"));
  std::mutex mu;
  std::shared_ptr<file::VersionsStore> store;  // under mu
};

State& St() {
  // Never deleted, so code that still runs during static destruction finds a live mutex and store.
  static auto* s = new State();
  return *s;
}

std::shared_ptr<file::VersionsStore> StoreOf(State& s) {
  // Hands out a copy of the pointer, so callers do their slow file work on the store without
  // holding the lock.
  std::lock_guard lock(s.mu);
  return s.store;
}

rt::Error InitVersionStore(State& s) {
  auto store = std::make_shared<file::BoltStore>(DovraConfigDir() + "/configs-versions.db");
  {
    // Published before the file is written, because SaveConfig, which Build may call later, looks
    // the store up here.
    std::lock_guard lock(s.mu);
    s.store = store;
  }
  std::string sample = SampleConfig();
  auto wrote = file::WriteIfNotExists(ConfigPath(), sample);
  if (!wrote.has_value()) {
    Print("Error while trying to create default config file\n");
    return rt::Wrapf(wrote.error(), "create {}", ConfigPath());
  }
  // A file that was already there gets no history entry, and the store's database is not opened
  // for it.
  if (!*wrote) return {};
  json data = json::parse(sample, nullptr, false);
  if (!data.is_object()) return {};
  file::Version v{.Date = rt::Now(), .User = "cli", .Log = "Initialize with sample config", .Data = std::move(data)};
  // The sample is on disk either way; only its history entry is missing.
  if (rt::Error e = store->Put(v); !e.ok()) StdLog("Cannot record the sample configuration: " + e.Message());
  return {};
}

rt::Result<std::shared_ptr<Config>> NewLocal() {
  const std::string path = ConfigPath();
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // A missing or empty file skips this check; only text that is present has to parse as an
    // object.
    if (!text.empty()) {
      std::string why;
      try {
        // Two failures end in the same banner: "[1,2]" parses but is no object and gets the fixed
        // reason, while a truncated text throws and gives the parser's own message.
        if (!json::parse(text).is_object()) why = "the document is not a JSON object";
      } catch (const json::parse_error& e) {
        why = e.what();
      }
      if (!why.empty()) {
        const std::string stars(86, '*');
        Print(stars + "\n" + "It seems that your configuration file contains invalid JSON. Did you edit it manually?\n" +
              "File is located at " + path + "\n" + "Error was:  \x1b[1;31m" + why + "\x1b[0m\n" + "\n" +
              "\x1b[1;31mFATAL ERROR : Aborting now\n\x1b[0m" + stars + "\n");
        StdLog(why);
        return std::unexpected(rt::Error::New("invalid JSON in " + path + ": " + why));
      }
    }
  }
  osconfig::Options o;
  o.PollInterval = ConfigPollInterval;
  o.Sources = {osconfig::file::NewSource({.Name = path})};
  return std::make_shared<Config>(osconfig::NewOS(std::move(o)));
}

rt::Result<std::shared_ptr<Config>> Build(State& s) {
  WaitStartup();
  TULVO_RETURN_IF_ERROR(Startup());
  // Must come before NewLocal, which would otherwise find no file on a first start.
  TULVO_RETURN_IF_ERROR(InitVersionStore(s));
  TULVO_ASSIGN_OR_RETURN(auto cfg, NewLocal());
  auto changed = UpgradeConfigsIfRequired(cfg->OS());
  if (!changed.has_value()) {
    Print("[Configs] something went wrong while upgrading configs: " + changed.error().Message() + "\n");
  } else if (*changed) {
    // A failed save is only reported; the reload below then returns to the document on disk.
    if (rt::Error e = SaveConfig(*cfg, "dovra.system.user", "Configs upgrades applied"); !e.ok()) {
      Print("[Configs] Error while saving upgraded configs\n");
      StdLog(e.Message());
    } else {
      Print("[Configs] successfully saved config after upgrade - Reloading from source\n");
    }
  }
  if (!changed.has_value() || *changed) {
    // Whatever the migrations left in memory goes: the process runs on what
    // the file holds, never on a secret that was not saved.
    (void)cfg->Close();  // ends only the discarded object's polling
    TULVO_ASSIGN_OR_RETURN(cfg, NewLocal());
  }
  return cfg;
}

}  // namespace

rt::Result<std::shared_ptr<Config>> Default() {
  State& s = St();
  // The outcome is kept whether it is a success or an error, so a failed build is not tried again.
  std::call_once(s.once, [&] { s.config = Build(s); });
  return s.config;
}

osconfig::Value Get(const osconfig::Path& path) {
  auto c = Default();
  return c.has_value() ? (*c)->Get(path) : osconfig::Value();
}

rt::Result<std::unique_ptr<osconfig::Watcher>> Watch(const osconfig::Path& path) {
  TULVO_ASSIGN_OR_RETURN(auto c, Default());
  return c->Watch(path);
}

std::shared_ptr<file::VersionsStore> VersionsStore() { return StoreOf(St()); }

// Takes the object as an argument and does not call Default: Build calls this from inside
// call_once, and entering the same once_flag again there would deadlock. The file is written
// before the version, so a failing store returns an error although the new document is already on
// disk.
rt::Error SaveConfig(Config& config, const std::string& user, const std::string& message) {
  json doc;
  TULVO_RETURN_IF_ERROR(config.Unmarshal(&doc));
  TULVO_RETURN_IF_ERROR(file::Save(ConfigPath(), doc));
  if (auto store = StoreOf(St())) {
    file::Version v{.Date = rt::Now(), .User = user, .Log = message, .Data = doc};
    TULVO_RETURN_IF_ERROR(store->Put(v));
  }
  return {};
}

namespace {
const Databases& LoadedDatabases() {
  // The static initializer runs once even with concurrent callers. If Default fails, doc stays
  // null and Load returns empty texts for the default.
  static const Databases* d = [] {
    json doc;
    if (auto c = Default(); c.has_value()) (void)(*c)->Unmarshal(&doc);  // an unreadable document names no database, which Load reports
    return new Databases(Databases::Load(doc));
  }();
  return *d;
}
}  // namespace

Database GetDefaultDatabase() { return LoadedDatabases().Default(); }
Database GetDatabase(const std::string& name) { return LoadedDatabases().Get(name); }

}  // namespace tulvo::config
