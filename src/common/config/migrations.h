// Upgrades of server configuration documents written by older versions or
// fresh from the sample: legacy keys moved or deleted, missing defaults
// added (among them the authorisation server's secret and static clients),
// values derived from the public address at defaults/url forced, and a few
// old values rewritten. Every change is made in memory only; the caller
// saves. Notices go to standard output, prefixed "[Configs] ".
#pragma once

#include <string>
#include <vector>

#include "os-config/config.h"
#include "rt/error.h"

namespace tulvo::config {

// Whether the migration changed the document.
using ConfigMigration = rt::Result<bool> (*)(osconfig::Config& config);

struct NamedMigration {
  const char* name;
  ConfigMigration run;
};

// In the order they run.
const std::vector<NamedMigration>& ConfigsMigrations();

// Runs every migration in order on the same document; changed when any of
// them changed it. The first failure ends the run: unchanged with that
// error, the changes made so far staying in memory only.
rt::Result<bool> UpgradeConfigsIfRequired(osconfig::Config& config);

// The document "dovra.json" is created from when missing, holding the
// update server's defaults.
std::string SampleConfig();

namespace internal {
// Semantic versions compared: negative, 0 or positive; nullopt when either
// does not parse.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);
}  // namespace internal

}  // namespace tulvo::config
