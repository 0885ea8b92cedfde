// Secret redaction of the control server: what it shows to clients or writes
// to the log never holds an endpoint's secret key or a login token.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tulvo-sync/config/config.h"

namespace tulvo::agent::control {

// Hides the secret key of an endpoint URI ("s3://key:xxxxx@host/bucket").
std::string MaskURI(const std::string& uri);
// The URI a client sends back after editing: a masked secret is replaced by
// the stored URI's one when both name the same key and host.
std::string UnmaskURI(const std::string& edited, const std::string& stored);
config::Task MaskTask(config::Task t);

// The settings answer: the configuration with blank tokens and masked
// secrets.
nlohmann::ordered_json SettingsJSON(const config::GlobalData& g);

// A client's frame as it may be logged: in a JSON frame, token values and
// URI secrets are masked; any other text is returned as it is.
std::string FrameForLog(const std::string& frame);

}  // namespace tulvo::agent::control
