/*
 * Pins down the JSON forms and the schema numbering that the update records depend on. The server
 * form is checked by exact text when writing and by several accepted spellings when reading. The
 * plain form and the field numbers are compared with fixed values, so a change to the schema or
 * the converters shows up here.
 */
#include "common/proto/update/update.h"

#include <gtest/gtest.h>

#include "common/proto/plainjson/plainjson.h"

namespace tulvo::update {
namespace {

TEST(UpdateJSON, RequestOfTheDefaultsReadsAsTheServerExpects) {
  UpdateRequest r;
  r.set_channel("stable");
  r.set_packagename("TulvoSync");
  r.set_currentversion("0.9.2");
  r.set_goos("linux");
  r.set_goarch("amd64");
  auto text = ToServerJSON(r);
  ASSERT_TRUE(text.has_value()) << text.error().Message();
  // The exact text fixes the key order too, and fields that were never set must not appear.
  EXPECT_EQ(*text, R"({"Channel":"stable","PackageName":"TulvoSync","CurrentVersion":"0.9.2","GOOS":"linux","GOARCH":"amd64"})");
}

// Each body must give the same record: size 1234 and status Released, whether written as 1234 or
// "1234", and as 2 or "Released".
TEST(UpdateJSON, PackagesReadAlikeWhateverFormTheirNumbersAndStatusTake) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"numbers", R"({"AvailableBinaries":[{"Version":"1.0.0","BinarySize":1234,"Status":2}]})"},
      {"strings and names", R"({"AvailableBinaries":[{"Version":"1.0.0","BinarySize":"1234","Status":"Released"}]})"},
      {"unknown keys", R"({"Extra":{"a":1},"AvailableBinaries":[{"Version":"1.0.0","BinarySize":"1234","Status":2,"New":true}]})"},
  };
  for (const auto& c : cases) {
    UpdateResponse resp;
    auto err = FromServerJSON(c.body, &resp);
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.Message();
    ASSERT_EQ(resp.availablebinaries_size(), 1) << c.name;
    EXPECT_EQ(resp.availablebinaries(0).binarysize(), 1234) << c.name;
    EXPECT_EQ(resp.availablebinaries(0).status(), Package::Released) << c.name;
  }
  // A string where a list belongs and text that is no JSON must both be reported as errors.
  UpdateResponse bad;
  EXPECT_FALSE(FromServerJSON(R"({"AvailableBinaries":"x"})", &bad).ok());
  EXPECT_FALSE(FromServerJSON("not json", &bad).ok());
}

TEST(UpdateJSON, ClientsSeeThePlainFormWithNumbersAndNoEmptyFields) {
  Package p;
  p.set_packagename("TulvoSync");
  p.set_version("1.2.0");
  p.set_binarysize(42);
  p.set_status(Package::Released);
  // Here the size is the number 42 and the status its number 2, where the server form would use a
  // string and a name.
  EXPECT_EQ(plainjson::ToPlainJSON(p).dump(), R"({"PackageName":"TulvoSync","Version":"1.2.0","BinarySize":42,"Status":2})");
}

TEST(UpdateRecords, FieldNumbersAreTheProtocolsOnes) {
  const auto* d = DeletePackageResponse::descriptor();
  ASSERT_EQ(d->field_count(), 1);
  // The only field carries number 2, so numbering does not start at 1 here.
  EXPECT_EQ(d->field(0)->number(), 2);
  const auto* p = Package::descriptor();
  EXPECT_EQ(p->FindFieldByName("BinarySize")->number(), 15);
  EXPECT_EQ(p->FindFieldByName("BinaryOS")->number(), 17);
  EXPECT_EQ(p->FindFieldByName("BinaryArch")->number(), 18);
  // Declaration order puts the three after BinaryHashType.
  EXPECT_EQ(p->field(10)->name(), "BinarySize");
  EXPECT_TRUE(Validate(PublishPackageRequest()).ok());
}

}  // namespace
}  // namespace tulvo::update
