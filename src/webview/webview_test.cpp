#include <gtest/gtest.h>

#include <cstdlib>

#include "webview/bind.h"
#include "webview/native.h"
#include "webview/open_url.h"
#include "webview/webview.h"

namespace tulvo::webview {
namespace {

struct Opener : Bindable {
  std::vector<std::string> opened;
  std::vector<int> counts;
  std::vector<std::pair<std::string, bool>> pairs;
  void Open(std::string url) { opened.push_back(url); }
  void Count(int n) { counts.push_back(n); }
  void Pair(std::string a, bool b) { pairs.emplace_back(a, b); }
  void hidden() { opened.push_back("hidden"); }
  std::vector<MethodInfo> Methods() override {
    // Given out of order: the binding sorts them.
    return {Method("Pair", this, &Opener::Pair), Method("Open", this, &Opener::Open), Method("hidden", this, &Opener::hidden),
            Method("Count", this, &Opener::Count)};
  }
};

struct Empty : Bindable {
  std::vector<MethodInfo> Methods() override { return {}; }
};

TEST(Binding, MethodSetIsSortedAndExportedOnly) {
  auto o = std::make_shared<Opener>();
  auto b = newBinding("linkOpener", o);
  ASSERT_TRUE(b.has_value());
  std::vector<std::string> names;
  for (auto& m : b->Methods) names.push_back(m.Name + "/" + m.JSName() + "(" + m.JSArgs() + ")");
  EXPECT_EQ(names, (std::vector<std::string>{"Count/count(a0)", "Open/open(a0)", "Pair/pair(a0,a1)"}));
  auto none = newBinding("x", nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "object can not be nil");
}

TEST(Binding, JSNameLowersTheFirstCodePoint) {
  MethodInfo m;
  m.Name = "\xC3\x89tat";  // "État"
  EXPECT_EQ(m.JSName(), "\xC3\xA9tat");
  m.Name = "X";
  EXPECT_EQ(m.JSName(), "x");
  EXPECT_EQ(m.JSArgs(), "");
}

TEST(Binding, ScriptsOfTheObjectAndItsState) {
  auto b = newBinding("linkOpener", std::make_shared<Opener>());
  ASSERT_TRUE(b.has_value());
  auto js = b->JS();
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(js->front(), '\n');
  EXPECT_NE(js->find("if (typeof linkOpener === 'undefined') { window.linkOpener = {}; }"), std::string::npos) << *js;
  EXPECT_NE(js->find("linkOpener.open = function(a0) { window.external.invoke(JSON.stringify({scope: \"linkOpener\", method: \"Open\", params: [a0]})); };"),
            std::string::npos)
      << *js;
  EXPECT_NE(js->find("linkOpener.pair = function(a0,a1) {"), std::string::npos);
  EXPECT_EQ(js->find("hidden"), std::string::npos);
  auto sync = b->Sync();
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(*sync, "linkOpener.data={};if(linkOpener.render){linkOpener.render({});}");

  auto e = newBinding("empty", std::make_shared<Empty>());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e->JS(), "\nif (typeof empty === 'undefined') { window.empty = {}; }\n");
}

TEST(Binding, CallsDecodeOrGoDownTheChain) {
  auto o = std::make_shared<Opener>();
  auto b = newBinding("linkOpener", o);
  ASSERT_TRUE(b.has_value());
  struct Case {
    const char* msg;
    bool handled;
  } cases[] = {
      {R"({"scope":"linkOpener","method":"Open","params":["https://example.org/x"]})", true},
      {R"({"scope":"linkOpener","method":"open","params":["https://a"]})", false},   // the script name
      {R"({"scope":"other","method":"Open","params":["https://b"]})", false},        // another binding
      {R"({"scope":"linkOpener","method":"Count","params":[1.5]})", false},          // not whole
      {R"({"scope":"linkOpener","method":"Count","params":[2]})", true},
      {R"({"scope":"linkOpener","method":"Count","params":[2.0]})", true},
      {R"({"scope":"linkOpener","method":"Count","params":[4294967296]})", false},   // does not fit
      {R"({"scope":"linkOpener","method":"Count","params":["3"]})", false},
      {R"({"scope":"linkOpener","method":"Open","params":["https://c", "extra"]})", true},  // extra params ignored
      {R"({"scope":"linkOpener","method":"Open","params":[]})", false},              // too few
      {R"({"scope":"linkOpener","method":"Open","params":[null]})", false},
      {R"({"scope":"linkOpener","method":"Pair","params":["p", true]})", true},
      {R"({"scope":"linkOpener","method":"hidden","params":[]})", false},
      {"DOMContentLoaded", false},
      {"[1,2]", false},
      {R"({"scope":"linkOpener"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(b->Call(c.msg), c.handled) << c.msg;
  EXPECT_EQ(o->opened, (std::vector<std::string>{"https://example.org/x", "https://c"}));
  EXPECT_EQ(o->counts, (std::vector<int>{2, 2}));
  ASSERT_EQ(o->pairs.size(), 1u);
  EXPECT_EQ(o->pairs[0], std::make_pair(std::string("p"), true));
}

TEST(NativeHelpers, DataPayloadDecoding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"%3Ch1%3EHi%3C%2Fh1%3E", "<h1>Hi</h1>"},
      {"a%zzb", "a%b"},
      {"a+b", "a+b"},
      {"ab%4", "ab%4"},
      {"ab%", "ab%"},
      {"%41%42", "AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeDataPayload(c.in), c.out) << c.in;
  std::string page = DecodeDataPayload(std::string(kDefaultPage).substr(15));
  EXPECT_NE(page.find("<div id=\"app\"></div>"), std::string::npos) << page;
  EXPECT_NE(page.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_EQ(webview_check_url(""), kDefaultPage);
  EXPECT_EQ(webview_check_url("http://x/"), "http://x/");
}

TEST(NativeHelpers, ScriptStringEscaping) {
  EXPECT_EQ(JsEncode("a\"b'c\\d<e>f\ng"), "a\\x22b\\x27c\\x5cd\\x3ce\\x3ef\\x0ag");
  EXPECT_EQ(JsEncode("\xC3\xA9"), "\\xc3\\xa9");  // one character per UTF-8 byte
  EXPECT_EQ(webview_js_encode("ab<", nullptr, 0), 7u);
  char small[4];
  EXPECT_EQ(webview_js_encode("abcdef", small, sizeof small), 7u);
  EXPECT_STREQ(small, "abc");
  std::string css = InjectCSSScript("a{content:\"<\\\"}");
  EXPECT_NE(css.find("(\"a{content:\\x22\\x3c\\x5c\\x22}\")"), std::string::npos) << css;
}

TEST(NativeHelpers, OwnOriginsAndWebAddresses) {
  const std::string own = "http://127.0.0.1:3636/?lang=fr";
  struct Case {
    const char* target;
    bool own;
  } cases[] = {
      {"http://127.0.0.1:3636/tasks", true},
      {"HTTP://127.0.0.1:3636", true},
      {"http://127.0.0.1:6060/debug", true},
      {"http://localhost:6060/debug/pprof/", true},
      {"https://localhost:6060/", false},
      {"http://example.org:6060/", false},
      {"https://127.0.0.1:3636/", false},
      {"http://127.0.0.1:3637/", false},
      {"http://localhost:3636/", false},
      {"http://127.0.0.1:3636@evil.example/", false},
      {"https://example.org/x", false},
      {"file:///etc/passwd", false},
      {"about:blank", true},
      {"data:text/html,hi", true},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOwnPage(own, c.target), c.own) << c.target;
  EXPECT_EQ(OriginOf("https://Example.org/x"), "https://example.org:443");
  EXPECT_EQ(OriginOf("http://[::1]:80/"), "http://[::1]:80");
  EXPECT_EQ(OriginOf("file:///etc"), "");

  struct Web {
    const char* url;
    bool ok;
  } webs[] = {
      {"https://example.org/x", true}, {"HTTP://example.org", true}, {"file:///etc/passwd", false}, {"mailto:a@b", false},
      {"javascript:alert(1)", false},  {"http:/x", false},           {"https://", false},           {"https:///etc", false},
      {"https://a b", false},          {"ftp://example.org", false}, {"", false},                   {"-https://x", false},
  };
  for (const auto& w : webs) EXPECT_EQ(IsWebURL(w.url), w.ok) << w.url;
  rt::Error err = OpenInBrowser("file:///etc/passwd", true);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Message(), "not a web address: file:///etc/passwd");
}

TEST(NativeHelpers, CentringRoundsTowardZero) {
  EXPECT_EQ(Centred(1280, 1024, 900, 600).x, 190);
  EXPECT_EQ(Centred(1280, 1024, 900, 600).y, 212);
  EXPECT_EQ(Centred(1281, 1025, 901, 601).x, 190);
  EXPECT_EQ(Centred(1281, 1025, 901, 601).y, 212);
  EXPECT_EQ(Centred(800, 600, 1001, 700).x, -100);  // a window larger than the screen
}

TEST(WebView, WithoutADisplayNothingIsTouched) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  auto w = New({});
  EXPECT_FALSE(w->Created());
  EXPECT_FALSE(w->Loop(false));
  w->Run();  // returns at once
  int ran = 0;
  w->Dispatch([&] { ++ran; });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(w->Eval("1").Message(), "evaluation failed");
  EXPECT_EQ(w->Dialog(DialogTypeAlert, DialogFlagInfo, "t", "a"), "");
  w->SetTitle("x");
  w->SetFullscreen(true);
  w->Terminate();
  w->Exit();
  auto b = w->Bind("linkOpener", std::make_shared<Opener>());
  EXPECT_TRUE(b.Err.ok());
  EXPECT_FALSE(w->Bind("x", nullptr).Err.ok());
}

}  // namespace
}  // namespace tulvo::webview
