// The process-wide server configuration: a polling configuration object over
// "dovra.json" in the working folder, built on first use. The first build
// waits for ReleaseStartup, creates the file from the sample when it is
// missing (recording it as version 1), runs the migrations and, when they
// changed anything, saves the document and records a version. Notices go to
// standard output, prefixed "[Configs] ".
//
// A library never ends the process here: a file that is not a JSON object
// (after the banner on standard output), or one that cannot be created,
// fails the build, and every later call gives the same error; a program
// running the server library alone exits with code 1 on it.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/config/databases.h"
#include "common/config/file/versions.h"
#include "os-config/config.h"
#include "rt/error.h"

namespace tulvo::config {

inline constexpr auto ConfigPollInterval = std::chrono::seconds(10);

// The polling object's operations, plus whole-document and top-level-key
// reads. Safe for concurrent use.
class Config {
 public:
  explicit Config(std::shared_ptr<osconfig::Config> os) : os_(std::move(os)) {}

  std::string Bytes() { return os_->Bytes(); }
  rt::Error Close() { return os_->Close(); }
  void Del(const osconfig::Path& path) { os_->Del(path); }
  osconfig::Value Get(const osconfig::Path& path) { return os_->Get(path); }
  const osconfig::Options& Options() const { return os_->Options(); }
  void Set(const nlohmann::json& v, const osconfig::Path& path) { os_->Set(v, path); }
  void Set(const osconfig::Value& v, const osconfig::Path& path) { os_->Set(v, path); }
  std::string String() const { return os_->String(); }
  rt::Result<std::unique_ptr<osconfig::Watcher>> Watch(const osconfig::Path& path) { return os_->Watch(path); }

  // The whole document.
  rt::Error Unmarshal(nlohmann::json* target) { return Get({}).Scan(target); }
  // The value under one top-level key.
  rt::Error UnmarshalKey(const std::string& key, nlohmann::json* target) { return Get({key}).Scan(target); }

  osconfig::Config& OS() { return *os_; }

 private:
  std::shared_ptr<osconfig::Config> os_;
};

// Built once; concurrent first callers wait for the one build.
rt::Result<std::shared_ptr<Config>> Default();
// Default's value at the path; a value holding nothing when it failed.
osconfig::Value Get(const osconfig::Path& path);
rt::Result<std::unique_ptr<osconfig::Watcher>> Watch(const osconfig::Path& path);

// The version store; null until the configuration was built.
std::shared_ptr<file::VersionsStore> VersionsStore();

// Writes the document to "dovra.json" and records a version by `user` with
// `message`; the first error.
rt::Error SaveConfig(Config& config, const std::string& user, const std::string& message);

// The databases of Default's document, loaded once on the first call of
// either and never reloaded.
Database GetDefaultDatabase();
Database GetDatabase(const std::string& name);

}  // namespace tulvo::config
