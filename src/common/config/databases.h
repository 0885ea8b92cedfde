// The databases a server configuration document names: "databases" maps a
// name to an object with "driver" and "dsn" texts or to the text of another
// name, and "defaults" "database" names the default one.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tulvo::config {

struct Database {
  std::string driver;
  std::string dsn;
  friend bool operator==(const Database&, const Database&) = default;
};

class Databases {
 public:
  Databases() = default;
  // Writes "[FATAL] Could not find default database! ..." to the standard
  // log when the document names no usable default; the look-ups then give
  // empty texts for it.
  static Databases Load(const nlohmann::json& document);

  const Database& Default() const { return default_; }
  // Follows names given as texts; an unknown name, an entry lacking "driver"
  // or "dsn", or a chain that comes back to a name already followed gives
  // the default.
  Database Get(const std::string& name) const;

 private:
  nlohmann::json entries_ = nlohmann::json::object();
  Database default_;
};

}  // namespace tulvo::config
