// Build values of the agent: the product's names, its version and where and
// when it was built. Used by the version banner, the update request, the
// backups of the updater, the control server and the user agent.
#pragma once

#include <string>

#include "rt/time.h"

namespace tulvo::agent::common {

extern const std::string PackageType;    // "TulvoSync"
extern const std::string PackageLabel;   // "Tulvo Sync Client"
extern const std::string Version;        // the project's version
extern const std::string BuildRevision;  // git revision (40 hex digits), empty outside a checkout
extern const std::string BuildStamp;     // UTC, "2020-09-10T09:43:57"

// The build time read from a stamp of BuildStamp's form, in UTC; nullopt when
// it does not read.
std::optional<rt::Time> ParseBuildStamp(std::string_view stamp);

// The banner of the `version` command for the given values: an empty line,
// "    <label> (<version>)", "    Published on 10 Sep 20 09:43 +0000",
// "    Revision number <revision>", an empty line. An empty stamp prints the
// current time; one that does not read prints the zero time.
std::string VersionBanner(std::string_view label, std::string_view version, std::string_view stamp,
                          std::string_view revision);

}  // namespace tulvo::agent::common
