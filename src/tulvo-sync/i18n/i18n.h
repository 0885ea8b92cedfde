// The interface texts by translation key, in the language of the user's
// locale, chosen once per process.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "common/utils/box/box.h"

namespace tulvo::agent::i18n {

// The embedded translation files ("en.json", "de.json", ...).
const box::Box& TranslationBox();

struct Choice {
  std::map<std::string, std::string> ss;  // empty when no file matched or it did not decode
  std::string jsonLang;                   // lower-case language part, set even without a file
};

// Chooses the texts for a locale name such as "fr-FR": the file named after
// the whole lower-cased name, else after its language part; names compare
// exactly, so "lv-LV.json" is never found and nothing falls back to English.
// An empty name counts as "en-us".
Choice Choose(std::string_view locale, const box::Box& files = TranslationBox());

// The user's locale in the "ll-CC" form, from LC_ALL, LC_MESSAGES or LANG
// ("fr_FR.UTF-8" gives "fr-FR"); empty for none, "C" or "POSIX".
std::string LocaleName();

// The process's choice, made on first use from LocaleName().
const Choice& Current();
// The chosen text of a key, or the key itself when it has none.
std::string T(std::string_view key);
// The chosen language code.
const std::string& JsonLang();

}  // namespace tulvo::agent::i18n
