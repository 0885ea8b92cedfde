#include "rt/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tulvo::rt::url {
namespace {

using ::testing::ElementsAre;

URL MustParse(std::string_view raw) {
  auto u = Parse(raw);
  EXPECT_TRUE(u.has_value()) << raw << ": " << u.error().Message();
  return u.value_or(URL{});
}

TEST(URL, ParsesEndpointURIsAndPrintsThemBack) {
  const struct {
    const char* raw;
    URL want;
    const char* printed;  // nullptr: same as raw
  } cases[] = {
      {"fs:///home/u/dir", {.Scheme = "fs", .Path = "/home/u/dir"}, nullptr},
      {"s3://key:secret@host:9000/bucket?secure=false",
       {.Scheme = "s3", .User = Userinfo{"key", "secret", true}, .Host = "host:9000", .Path = "/bucket",
        .RawQuery = "secure=false"},
       nullptr},
      {"router:///personal/admin", {.Scheme = "router", .Path = "/personal/admin"}, nullptr},
      {"db://", {.Scheme = "db"}, "db:"},
      {"fs:/home", {.Scheme = "fs", .Path = "/home", .OmitHost = true}, nullptr},
      {"mailto:user@example.com", {.Scheme = "mailto", .Opaque = "user@example.com"}, nullptr},
      {"HTTP://Example.com/a%2Fb", {.Scheme = "http", .Host = "Example.com", .Path = "/a/b", .RawPath = "/a%2Fb"},
       "http://Example.com/a%2Fb"},
      {"http://host/a%20b?", {.Scheme = "http", .Host = "host", .Path = "/a b", .ForceQuery = true}, nullptr},
      {"http://user@host", {.Scheme = "http", .User = Userinfo{"user", "", false}, .Host = "host"}, nullptr},
      {"s3://a%40b:p%3Ass@host/",
       {.Scheme = "s3", .User = Userinfo{"a@b", "p:ss", true}, .Host = "host", .Path = "/"}, nullptr},
      {"http://[fe80::1%25en0]:8080/x?y=1#frag%20x",
       {.Scheme = "http", .Host = "[fe80::1%en0]:8080", .Path = "/x", .RawQuery = "y=1", .Fragment = "frag x"},
       nullptr},
      {"/relative/path?q", {.Path = "/relative/path", .RawQuery = "q"}, nullptr},
      {"dir/file", {.Path = "dir/file"}, nullptr},
      {"//host/p", {.Host = "host", .Path = "/p"}, nullptr},
      {"*", {.Path = "*"}, nullptr},
      {"", {}, nullptr},
  };
  for (const auto& c : cases) {
    const URL u = MustParse(c.raw);
    EXPECT_EQ(u, c.want) << c.raw << " parsed as " << u.String();
    EXPECT_EQ(u.String(), c.printed ? c.printed : c.raw);
  }

  const URL s3 = MustParse("s3://key:secret@host:9000/bucket?secure=false&region=eu");
  EXPECT_EQ(s3.Hostname(), "host");
  EXPECT_EQ(s3.Port(), "9000");
  EXPECT_EQ(s3.Query().Get("secure"), "false");
  EXPECT_EQ(s3.Redacted(), "s3://key:xxxxx@host:9000/bucket?secure=false&region=eu");
  EXPECT_EQ(s3.RequestURI(), "/bucket?secure=false&region=eu");
  const URL v6 = MustParse("http://[::1]:80");
  EXPECT_EQ(v6.Hostname(), "::1");
  EXPECT_EQ(v6.Port(), "80");
  EXPECT_EQ(MustParse("http://h").RequestURI(), "/");
  EXPECT_EQ(MustParse("http://h:").Port(), "");

  // A colon in a relative path's first segment is kept from reading as a scheme.
  URL rel;
  rel.Path = "a:b/c";
  EXPECT_EQ(rel.String(), "./a:b/c");
}

TEST(URL, ParseErrorsUseGoTexts) {
  const struct {
    const char* raw;
    const char* error;
  } cases[] = {
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
      {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://%zz/", R"(parse "http://%zz/": invalid URL escape "%zz")"},
      {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://us er@x/", R"(parse "http://us er@x/": net/url: invalid userinfo)"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"/a%2", R"(parse "/a%2": invalid URL escape "%2")"},
      {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = Parse(c.raw);
    ASSERT_FALSE(u.has_value()) << c.raw;
    EXPECT_EQ(u.error().Message(), c.error);
  }
}

TEST(URL, Escaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/\xC3\xA9~"), "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(PathEscape("a b/c?d;e"), "a%20b%2Fc%3Fd%3Be");
  EXPECT_EQ(QueryUnescape("a+b%41%c3%a9").value(), "a bA\xC3\xA9");
  EXPECT_EQ(PathUnescape("a+b%41").value(), "a+bA");
  for (const auto& [in, err] : std::initializer_list<std::pair<const char*, const char*>>{
           {"%", R"(invalid URL escape "%")"}, {"x%4", R"(invalid URL escape "%4")"}, {"%zzz", R"(invalid URL escape "%zz")"}}) {
    auto r = QueryUnescape(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().Message(), err);
  }
  // Paths print with the default escaping unless the raw form was given.
  URL u{.Scheme = "http", .Host = "h", .Path = "/a b/c?d#e"};
  EXPECT_EQ(u.String(), "http://h/a%20b/c%3Fd%23e");
  EXPECT_EQ(MustParse(u.String()).Path, u.Path);
}

TEST(URL, Values) {
  Values v;
  v.Add("b", "x y");
  v.Add("a", "2");
  v.Add("a", "1");
  v.Set("c", "");
  v.Add("\xC3\xA9", "&=");
  EXPECT_EQ(v.Encode(), "a=2&a=1&b=x+y&c=&%C3%A9=%26%3D");
  EXPECT_EQ(v.Get("a"), "2");
  EXPECT_THAT(v.All("a"), ElementsAre("2", "1"));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_TRUE(v.Has("c"));
  v.Set("a", "3");
  EXPECT_THAT(v.All("a"), ElementsAre("3"));
  v.Del("a");
  EXPECT_FALSE(v.Has("a"));
  EXPECT_TRUE(v.All("a").empty());

  auto q = ParseQuery("b=2&a=1&&a=3&c&x=%zz&d=%41+");
  EXPECT_EQ(q.err.Message(), R"(invalid URL escape "%zz")");
  EXPECT_THAT(q.values.All("a"), ElementsAre("1", "3"));
  EXPECT_EQ(q.values.Get("b"), "2");
  EXPECT_TRUE(q.values.Has("c"));
  EXPECT_FALSE(q.values.Has("x"));
  EXPECT_EQ(q.values.Get("d"), "A ");
  EXPECT_EQ(ParseQuery("a=1;b=2&c=3").err.Message(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=1;b=2&c=3").values.Encode(), "c=3");
}

}  // namespace
}  // namespace tulvo::rt::url
