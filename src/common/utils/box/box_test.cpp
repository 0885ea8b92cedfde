/*
 * Checks a box of embedded files against the same files on disk: the listing, the path lookup, and
 * the GET and HEAD serving built on them. The tests take the box from testdata::Files(), while
 * Disk() reads the expected bytes from the directory named by TULVO_BOX_TESTDATA, so the two
 * sources must hold the same files. The last test needs no box and checks only how a name maps to
 * a content type.
 */
#include "common/utils/box/box.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tulvo::box::testdata {
const Box& Files();
}

namespace tulvo::box {
namespace {

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty string, not
// an error, so a wrong directory shows up as a content mismatch on the non-empty files.
std::string Disk(const std::string& name) {
  std::ifstream in(std::string(TULVO_BOX_TESTDATA) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Box, TheBuildStepEmbedsEveryFileByteForByte) {
  const Box& b = testdata::Files();
  EXPECT_EQ(b.List(), (std::vector<std::string>{"assets/app.css", "assets/index.html", "blob.bin", "empty.txt", "index.html"}));
  for (const auto& name : b.List()) {
    const File* f = b.Find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->Data, Disk(name)) << name;
  }
  EXPECT_EQ(b.Find("blob.bin")->Data.size(), 768u);  // zero bytes included
  EXPECT_TRUE(b.Find("empty.txt")->Data.empty());
}

TEST(Box, LookupsCleanThePathAndNeverLeaveTheRoot) {
  const Box& b = testdata::Files();
  // A path that climbs above the root finds nothing instead of being clamped:
  // "assets/../index.html" stays inside and resolves, "../index.html" does not. Directory names
  // and other letter cases match no file.
  struct Case {
    std::string path;
    std::string found;  // empty: nothing
  } cases[] = {
      {"index.html", "index.html"},
      {"/index.html", "index.html"},
      {"//assets/./app.css", "assets/app.css"},
      {"assets/../index.html", "index.html"},
      {"../index.html", ""},
      {"/assets/../../index.html", ""},
      {"assets", ""},
      {"", ""},
      {"/", ""},
      {"INDEX.HTML", ""},
  };
  for (const auto& c : cases) {
    const File* f = b.Find(c.path);
    if (c.found.empty()) {
      EXPECT_EQ(f, nullptr) << c.path;
    } else {
      ASSERT_NE(f, nullptr) << c.path;
      EXPECT_EQ(f->Name, c.found) << c.path;
    }
  }
}

TEST(Box, ServesGetAndHeadForItsFilesOnly) {
  const Box& b = testdata::Files();
  // A target ending in a slash means its index.html, so "/assets/" is served but "/assets" is not.
  // The query plays no part in the lookup and %2E counts as a dot; a malformed escape or an
  // encoded climb gives no response.
  struct Case {
    std::string method, target;
    bool served;
    std::string type, file;
  } cases[] = {
      {"GET", "/index.html", true, "text/html; charset=utf-8", "index.html"},
      {"GET", "/", true, "text/html; charset=utf-8", "index.html"},
      {"GET", "/assets/", true, "text/html; charset=utf-8", "assets/index.html"},
      {"GET", "/assets/app.css?v=3", true, "text/css; charset=utf-8", "assets/app.css"},
      {"GET", "/assets/app%2Ecss", true, "text/css; charset=utf-8", "assets/app.css"},
      {"GET", "/blob.bin", true, "application/octet-stream", "blob.bin"},
      {"GET", "/missing.js", false, "", ""},
      {"GET", "/assets", false, "", ""},
      {"GET", "/%zz", false, "", ""},
      {"GET", "/..%2Findex.html", false, "", ""},
      {"POST", "/index.html", false, "", ""},
      {"PUT", "/", false, "", ""},
  };
  for (const auto& c : cases) {
    auto r = Serve(b, c.method, c.target);
    ASSERT_EQ(r.has_value(), c.served) << c.method << " " << c.target;
    if (!r) continue;
    EXPECT_EQ(r->Status, 200u);
    EXPECT_EQ(r->ContentType, c.type) << c.target;
    EXPECT_EQ(r->Body, Disk(c.file)) << c.target;
    EXPECT_EQ(r->Length, Disk(c.file).size());
  }
  // HEAD leaves the body empty but still reports the length a GET would have sent.
  auto head = Serve(b, "HEAD", "/index.html");
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->Body.empty());
  EXPECT_EQ(head->Length, Disk("index.html").size());
}

TEST(Box, ContentTypesByExtension) {
  EXPECT_EQ(ContentType("a/b/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentType("logo.svg"), "image/svg+xml");
  EXPECT_EQ(ContentType("font.woff2"), "font/woff2");
  // A dot in a directory name is no extension, so this falls back to the default type, while a
  // name such as ".html" counts wholly as one.
  EXPECT_EQ(ContentType("dir.d/README"), "application/octet-stream");
  EXPECT_EQ(ContentType(".html"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace tulvo::box
