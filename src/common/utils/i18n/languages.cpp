/*
 * Holds two constant lookup tables, each built on the first call and then returned by reference,
 * so callers share one map that lives until the program ends. Lookups are exact and
 * case-sensitive. A legacy code can map to one without a label, such as "ru", so look labels up
 * with find rather than at.
 */
#include "common/utils/i18n/languages.h"

namespace tulvo::i18n {

const std::map<std::string, std::string>& AvailableLanguages() {
  static const std::map<std::string, std::string> m = {
      {"en-us", "English"},   {"fr", "Français"},    {"de", "Deutsch"}, {"es-es", "Español"},
      {"it", "Italiano"},     {"pt-br", "Português"}, {"lv", "Latv"},
  };
  return m;
}

const std::map<std::string, std::string>& LanguagesLegacyNames() {
  static const std::map<std::string, std::string> m = {
      {"en", "en-us"}, {"fr", "fr"},       {"es", "es-es"}, {"it", "it"},       {"pt", "pt-pt"},
      {"pt-br", "pt-br"}, {"de", "de"},    {"ru", "ru"},    {"ca", "ca"},       {"cs", "cs"},
      {"da", "da"},    {"et", "et"},       {"fi", "fi"},    {"he", "he"},       {"hu", "hu"},
      {"ja", "ja"},    {"ko", "ko"},       {"nl", "nl"},    {"nn", "nn-no"},    {"pl", "pl"},
      {"si", "sl"},    {"sv", "sv-se"},    {"tr", "tr"},    {"zh-cn", "zh-cn"}, {"zh-tw", "zh-tw"},
  };
  return m;
}

}  // namespace tulvo::i18n
