// The server configuration file's writers.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "rt/error.h"

namespace tulvo::config::file {

// Writes the value as JSON indented by two spaces, keys in byte order, with
// no line end after the last brace. The file holds secrets: it is written
// with mode 0600 (an existing file is tightened), whole or not at all, so a
// reader never sees it half written. An encoding error leaves the file
// untouched.
rt::Error Save(const std::string& fileName, const nlohmann::json& value);

// Writes the text only when nothing is at fileName yet (mode 0600, flushed
// to disk); tells whether it wrote.
rt::Result<bool> WriteIfNotExists(const std::string& fileName, std::string_view text);

}  // namespace tulvo::config::file
