/*
 * Picks one translation table from the environment's locale and serves lookups from it. LocaleName
 * feeds Choose, Current keeps the result, and T and JsonLang read it.
 */
#include "tulvo-sync/i18n/i18n.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace tulvo::agent::i18n {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Choice Choose(std::string_view locale, const box::Box& files) {
  Choice c;
  std::string name = locale.empty() ? std::string("en-us") : std::string(locale);
  std::string lang = name.substr(0, name.find('-'));
  const box::File* f = files.Find(Lower(name) + ".json");
  if (!f) f = files.Find(Lower(lang) + ".json");
  if (f) {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object, so the
    // table stays empty.
    auto j = nlohmann::json::parse(f->Data, nullptr, false);
    if (j.is_object()) {
      std::map<std::string, std::string> ss;
      bool ok = true;
      for (auto it = j.begin(); it != j.end() && ok; ++it) {
        // One value that is not a string rejects the whole file, never leaving a partial table.
        if (!it.value().is_string()) ok = false;
        else ss[it.key()] = it.value().get<std::string>();
      }
      if (ok) c.ss = std::move(ss);
    }
  }
  c.jsonLang = Lower(lang);
  return c;
}

std::string LocaleName() {
  const char* raw = nullptr;
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      raw = v;
      break;
    }
  }
  if (!raw) return "";
  std::string s(raw);
  // Cutting comes before the comparison, so "C.UTF-8" counts as "C"; "de_DE@euro" ends as "de-DE".
  s = s.substr(0, s.find_first_of(".@"));
  if (s == "C" || s == "POSIX") return "";
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

const Choice& Current() {
  // Initialized once, even with concurrent callers; later changes to the environment have no
  // effect.
  static const Choice c = Choose(LocaleName());
  return c;
}

std::string T(std::string_view key) {
  const auto& ss = Current().ss;
  auto it = ss.find(std::string(key));
  return it == ss.end() ? std::string(key) : it->second;
}

const std::string& JsonLang() { return Current().jsonLang; }

}  // namespace tulvo::agent::i18n
