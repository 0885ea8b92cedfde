/*
 * Turns the "databases" and "defaults" parts of a document into look-ups by name. Load copies the
 * entries and resolves the default once; Get then walks the copied entries and falls back to that
 * default. Neither throws on a value of an unexpected type: it counts as absent or as an empty
 * text.
 */
#include "common/config/databases.h"

#include <set>

#include "common/config/stdlog.h"

namespace tulvo::config {

namespace {

// An object's values as texts: numbers in plain decimal, booleans as words,
// anything else as an empty text.
std::map<std::string, std::string> TextMap(const nlohmann::json& v) {
  std::map<std::string, std::string> out;
  if (!v.is_object()) return out;
  for (const auto& [k, e] : v.items()) {
    // A string is taken as it is, since dump() would put quotes around it; the number 5 dumps as 5
    // and true as true.
    if (e.is_string()) out[k] = e.get<std::string>();
    else if (e.is_number() || e.is_boolean()) out[k] = e.dump();
    else out[k] = "";
  }
  return out;
}

}  // namespace

Databases Databases::Load(const nlohmann::json& document) {
  Databases d;
  if (document.is_object()) {
    // When "databases" is missing or not an object, entries_ stays an empty object, so the
    // look-ups below and in Get still work.
    if (auto it = document.find("databases"); it != document.end() && it->is_object()) d.entries_ = *it;
    std::string name;
    if (auto it = document.find("defaults"); it != document.end() && it->is_object()) {
      if (auto n = it->find("database"); n != it->end() && n->is_string()) name = n->get<std::string>();
    }
    // Checked first because operator[] on a non-const object would insert a null entry for an
    // unknown name.
    if (!name.empty() && d.entries_.contains(name)) {
      auto m = TextMap(d.entries_[name]);
      if (auto f = m.find("driver"); f != m.end()) d.default_.driver = f->second;
      if (auto f = m.find("dsn"); f != m.end()) d.default_.dsn = f->second;
    }
  }
  if (d.default_.driver.empty())
    StdLog("[FATAL] Could not find default database! Please make sure that databases are correctly configured and started.");
  return d;
}

Database Databases::Get(const std::string& name) const {
  std::set<std::string> seen;
  std::string at = name;
  // insert fails on a name already visited, which ends a cycle: "a" to "b" to "a" stops at the
  // second "a" and gives the default.
  while (seen.insert(at).second) {
    auto it = entries_.find(at);
    if (it == entries_.end()) break;
    if (it->is_string()) {
      at = it->get<std::string>();
      continue;
    }
    auto m = TextMap(*it);
    auto driver = m.find("driver"), dsn = m.find("dsn");
    // Both keys must exist, but their texts may be empty: a null "dsn" counts as present and comes
    // back as "".
    if (driver != m.end() && dsn != m.end()) return {driver->second, dsn->second};
    break;
  }
  return default_;
}

}  // namespace tulvo::config
