// What the server library's configuration package does when a program
// starts, in every role of the executable: Startup computes and creates the
// working folder; the first build of the configuration waits until the
// command line's pre-run calls ReleaseStartup.
#pragma once

#include <string>

#include "rt/error.h"

namespace tulvo::config {

// The configuration file's name in the working folder.
inline constexpr const char* DovraConfigFile = "dovra.json";

// Called once from each role's main before any command runs; again it only
// gives the first result. The working folder's error when it cannot be made
// (the caller decides whether the process ends).
rt::Error Startup();

// Releases whatever waits in WaitStartup; idempotent. The command line's
// pre-run calls it, and tests call it directly.
void ReleaseStartup();

// Blocks until ReleaseStartup was called.
void WaitStartup();

// The working folder computed by Startup; empty before it or after its
// failure.
std::string DovraConfigDir();

}  // namespace tulvo::config
