/*
 * Checks the locale handling from both ends: how LocaleName reads a locale out of the environment,
 * and how Choose turns a locale into a set of texts and a language code. Further tests compare the
 * embedded translation files with English and feed Choose a box whose files cannot be used. The
 * environment test writes process-wide variables, while the others pass their locale in directly.
 */
#include "tulvo-sync/i18n/i18n.h"

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tulvo::agent::i18n {
namespace {

// Texts and language are chosen separately: "es-MX" finds no texts but still reports "es", and
// "pt-BR" shows English text while reporting "pt".
TEST(I18n, LocaleChoosesFileAndLanguage) {
  struct Case {
    const char* locale;
    const char* openText;  // text of "tray.menu.open"; the key itself when no file matched
    const char* lang;
  } cases[] = {
      {"de-DE", "Öffnen", "de"},        {"fr-FR", "Ouvrir", "fr"},         {"it-IT", "Apri", "it"},
      {"es-ES", "Abrir", "es"},         {"es-MX", "tray.menu.open", "es"}, {"pt-BR", "Open", "pt"},
      {"lv-LV", "tray.menu.open", "lv"}, {"sv-SE", "tray.menu.open", "sv"}, {"en-GB", "Open", "en"},
      {"ja-JP", "tray.menu.open", "ja"}, {"", "Open", "en"},               {"fr", "Ouvrir", "fr"},
  };
  for (const auto& c : cases) {
    Choice ch = Choose(c.locale);
    auto it = ch.ss.find("tray.menu.open");
    EXPECT_EQ(it == ch.ss.end() ? std::string("tray.menu.open") : it->second, c.openText) << c.locale;
    EXPECT_EQ(ch.jsonLang, c.lang) << c.locale;
  }
}

TEST(I18n, EveryFileHoldsTheSameKeysAsEnglish) {
  const box::Box& b = TranslationBox();
  ASSERT_EQ(b.Size(), 8u);
  auto en = nlohmann::json::parse(b.Find("en.json")->Data);
  for (const auto& name : b.List()) {
    auto j = nlohmann::json::parse(b.Find(name)->Data);
    ASSERT_TRUE(j.is_object()) << name;
    // Equal counts plus the containment check below mean equal key sets; the count alone would
    // miss a renamed key.
    EXPECT_EQ(j.size(), en.size()) << name;
    for (auto it = en.begin(); it != en.end(); ++it) EXPECT_TRUE(j.contains(it.key())) << name << " " << it.key();
  }
  // The two English copies are the same bytes.
  EXPECT_EQ(b.Find("pt-br.json")->Data, b.Find("sv-SE.json")->Data);
}

TEST(I18n, FileThatDoesNotDecodeLeavesTextsEmpty) {
  // One file is valid JSON with a number where a text belongs, the other is not JSON; either must
  // give an empty map.
  box::Box bad("t", {{"en.json", "{\"a\": 1}"}, {"fr.json", "not json"}});
  for (const char* loc : {"en-US", "fr-FR"}) {
    Choice c = Choose(loc, bad);
    EXPECT_TRUE(c.ss.empty()) << loc;
  }
  EXPECT_EQ(Choose("fr-FR", bad).jsonLang, "fr");
}

TEST(I18n, LocaleNameFromEnvironment) {
  struct Case {
    const char* lcAll;
    const char* lang;
    const char* want;
  } cases[] = {
      {"", "fr_FR.UTF-8", "fr-FR"}, {"de_DE.UTF-8@euro", "fr_FR", "de-DE"}, {"", "C", ""}, {"", "POSIX", ""}, {"", "", ""},
  };
  // LC_MESSAGES is removed so that a value inherited from the shell cannot decide a case.
  for (const auto& c : cases) {
    ::setenv("LC_ALL", c.lcAll, 1);
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(LocaleName(), c.want) << c.lcAll << "|" << c.lang;
  }
}

}  // namespace
}  // namespace tulvo::agent::i18n
