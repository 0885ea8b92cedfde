#include "s3client/utils.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tulvo::s3client {
namespace {

TEST(Utils, DigestsAndHeaderClasses) {
  EXPECT_EQ(sum256Hex(""), emptySHA256Hex);
  EXPECT_EQ(sumMD5Base64("hello"), "XUFAKrxLKna5cZ2REBfFkg==");
  EXPECT_TRUE(isStandardHeader("Content-Type"));
  EXPECT_TRUE(isStandardHeader("CONTENT-TYPE"));
  EXPECT_FALSE(isStandardHeader("Content-Length"));
  EXPECT_TRUE(isAmzHeader("X-Amz-Meta-Color"));
  EXPECT_TRUE(isAmzHeader("x-amz-grant-read"));
  EXPECT_TRUE(isAmzHeader("x-amz-acl"));
  EXPECT_TRUE(isAmzHeader("X-Amz-Server-Side-Encryption-Customer-Key-Md5"));
  EXPECT_FALSE(isAmzHeader("X-Amz-Storage-Class"));
  EXPECT_TRUE(isStorageClassHeader("x-amz-storage-class"));
  EXPECT_TRUE(isSSEHeader("x-amz-server-side-encryption"));

  http::Header h;
  h.Set("Date", "d");
  h.Set("X-Amz-Request-Id", "r");
  h.Set("X-Amz-Meta-Color", "red");
  auto f = filterHeader(h, defaultFilterKeys());
  EXPECT_EQ(f.Items().size(), 1u);
  EXPECT_EQ(f.Get("x-amz-meta-color"), "red");
  EXPECT_EQ(h.Items().size(), 3u);
}

TEST(Utils, XMLDecodingAndEscaping) {
  rt::StringReader empty("");
  EXPECT_EQ(xmlDecoder(empty, "Error", [](pugi::xml_node) { return rt::Error{}; }), rt::ErrEOF());
  rt::StringReader bad("not <xml");
  EXPECT_FALSE(xmlDecoder(bad, "", [](pugi::xml_node) { return rt::Error{}; }).ok());
  rt::StringReader other("<Other/>");
  EXPECT_FALSE(xmlDecoder(other, "Error", [](pugi::xml_node) { return rt::Error{}; }).ok());
  rt::StringReader blank("<R xmlns:p=\"x\"><p:Key> </p:Key></R>");
  std::string key = "unset";
  ASSERT_TRUE(xmlDecoder(blank, "R", [&](pugi::xml_node n) {
                key = xmlChildText(n, "Key");
                return rt::Error{};
              }).ok());
  EXPECT_EQ(key, " ");

  EXPECT_EQ(xmlEscape("a\"b'c&<>\t\n\r\x01\xC3\xA9\xFF"), "a&#34;b&#39;c&amp;&lt;&gt;&#x9;&#xA;&#xD;\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD");
}

// A body that never ends, as a hostile server sends it.
class EndlessReader final : public rt::Reader {
 public:
  rt::IOResult Read(std::span<char> p) override {
    std::fill(p.begin(), p.end(), '<');
    return {p.size(), {}};
  }
};

TEST(Utils, DocumentBodiesAreReadOnlySoFar) {
  rt::StringReader exact(std::string(1000, 'a'));
  auto whole = readBodyAtMost(exact, 1000);
  ASSERT_TRUE(whole.err.ok());
  EXPECT_EQ(whole.data.size(), 1000u);
  rt::StringReader over(std::string(1001, 'a'));
  EXPECT_FALSE(readBodyAtMost(over, 1000).err.ok());
  EndlessReader endless;
  auto cut = readBodyAtMost(endless, 1 << 16);
  EXPECT_FALSE(cut.err.ok());
  EXPECT_TRUE(cut.data.empty());
  EndlessReader endlessDoc;
  EXPECT_FALSE(xmlDecoder(endlessDoc, "", [](pugi::xml_node) { return rt::Error{}; }).ok());
}

}  // namespace
}  // namespace tulvo::s3client
