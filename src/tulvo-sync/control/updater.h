// The agent's self-updater: asks the update server which packages exist for
// the running program, and on request downloads one, checks its SHA-256
// checksum and RSA signature against the configured public key, and puts it
// in place of the running executable, keeping the old one as a backup.
// Requests arrive on the bus topic "update"; every status goes out on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/proto/update/update.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/time.h"
#include "tulvo-sync/config/config.h"
#include "tulvo-sync/control/bus.h"
#include "tulvo-sync/control/service.h"

namespace tulvo::agent::control {

struct UpdaterOptions {
  PubSub* Bus = nullptr;              // GetBus() when null
  config::Global* Config = nullptr;   // config::Default() when null
  std::string Executable;             // the running program when empty
  std::string DataDir;                // the configuration's data folder when empty
  std::string Version;                // the build's version when empty
  std::string BuildStamp;             // the build's stamp when empty
  rt::Duration CheckTimeout = std::chrono::seconds(30);
  rt::Duration ConnectTimeout = std::chrono::seconds(30);
  // A download that receives nothing for this long is abandoned.
  rt::Duration StallTimeout = std::chrono::seconds(60);
  // The most a package without a listed BinarySize may download (1 GiB).
  int64_t DownloadCap = int64_t{1} << 30;
  rt::Duration RestartCheckDelay = std::chrono::seconds(3);
};

class Updater : public Service {
 public:
  explicit Updater(UpdaterOptions opts = {});
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Dispatches the requests of the "update" topic until Stop; with the
  // frequency "restart", checks once shortly after starting.
  rt::Error Serve() override;
  // Ends Serve and cancels the checks and downloads under way (a download
  // cut short replaces nothing).
  void Stop() override;
  std::string String() const override { return "Updater"; }

  struct CheckResult {
    std::vector<update::Package> Packages;
    rt::Error Err;
  };
  // One check: publishes "checking", then "available" with the packages
  // newer than the running version, "up-to-date", or "error" on `topic`.
  CheckResult LoadUpdates(const rt::Context& ctx, const Topic<common::UpdateMessage>& topic);
  // One installation, published on `topic`: "downloading" with progress,
  // then "done" or "error". The download goes to a private file and is
  // checked before anything is replaced; a package older than the running
  // version, or a second installation while one runs, is refused. A dry run
  // downloads and checks but replaces nothing.
  void ApplyUpdate(const rt::Context& ctx, const update::Package& pkg, bool dryRun, const Topic<common::UpdateMessage>& topic);

 private:
  struct State;
  // The work of a check or an installation holds the state, never the
  // service object, which may be gone before the work ends.
  static CheckResult LoadUpdatesWith(const std::shared_ptr<State>& st, const rt::Context& ctx, const Topic<common::UpdateMessage>& topic);
  static void ApplyUpdateWith(const std::shared_ptr<State>& st, const rt::Context& ctx, const update::Package& pkg,
                              bool dryRun, const Topic<common::UpdateMessage>& topic);
  std::shared_ptr<State> st_;
};

std::shared_ptr<Updater> NewUpdater(UpdaterOptions opts = {});

// Compares two versions (numbers separated by dots, with an optional
// "-pre-release" and "+build" part; a leading "v" is allowed): negative,
// zero or positive as a is older, the same or newer than b. Build parts do
// not count; a pre-release is older than its release.
rt::Result<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace tulvo::agent::control
