#include "common/utils/i18n/languages.h"

#include <gtest/gtest.h>

namespace tulvo::i18n {
namespace {

TEST(Languages, TablesAreComplete) {
  // A lost or duplicated initialiser shows as a wrong count.
  EXPECT_EQ(AvailableLanguages().size(), 7u);
  EXPECT_EQ(LanguagesLegacyNames().size(), 25u);
  // Labels are UTF-8 as written.
  EXPECT_EQ(AvailableLanguages().at("pt-br"), "Portugu\xc3\xaas");
}

}  // namespace
}  // namespace tulvo::i18n
