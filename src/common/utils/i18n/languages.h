// Tables of the interface languages.
#pragma once

#include <map>
#include <string>

namespace tulvo::i18n {

// Interface languages: code to label.
const std::map<std::string, std::string>& AvailableLanguages();
// Legacy language codes to the current ones.
const std::map<std::string, std::string>& LanguagesLegacyNames();

}  // namespace tulvo::i18n
