/*
 * Checks glob matching and ignore rules, endpoint helpers, status and event JSON, the command
 * fan-out and the retry loop. Most groups walk a table of inputs and expected results, and print
 * the failing input so that a broken row can be told from the others. The glob groups also use
 * very long patterns and paths, where a slow matcher would show as a test that hardly ends. The
 * command and retry groups run on real threads and timers, so they check order and bounds on
 * counts rather than exact moments.
 */
#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "common/sync/model/command.h"
#include "common/sync/model/endpoint.h"
#include "common/sync/model/events.h"
#include "common/sync/model/retry.h"
#include "common/sync/model/status.h"
#include "common/utils/context/metadata.h"
#include "rt/select.h"
#include "tests/testutil/status.h"

namespace tulvo::model {
namespace {

using std::chrono::milliseconds;

// Without a second argument the built-in patterns apply, and a path gives the same answer with or
// without its leading slash. A name has to match in full, so ".DS_Store.txt" is kept, while
// anything below a ".s3store.sys" folder is ignored with it.
TEST(Ignore, DefaultGlobsAndEndpointNames) {
  struct Case {
    std::string path;
    bool ignored;
  } cases[] = {
      {".DS_Store", true},          {"/.DS_Store", true},        {"a/b/.DS_Store", true},
      {"//a/.DS_Store", true},      {"a/.DS_Store.txt", false},  {".s3store.sys", true},
      {"x/.s3store.sys/y/z", true}, {".s3store.system", false},  {"$buckets.json", true},
      {"a/$multiparts-session.json", true}, {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIgnoredFile(c.path), c.ignored) << c.path;
  EXPECT_TRUE(IsIgnoredFile("a/.git/config", {"**/.git**"}));
  EXPECT_TRUE(IsIgnoredFile("a/.dovra", {"**/.dovra"}));
  EXPECT_FALSE(IsIgnoredFile("a/.dovrax", {"**/.dovra"}));
  EXPECT_TRUE(GlobMatch("/*.txt", "/a.txt"));
  EXPECT_FALSE(GlobMatch("/*.txt", "/d/a.txt")) << "a single star stops at /";
  EXPECT_TRUE(GlobMatch("**/a*b", "/x/aZZb"));
  EXPECT_FALSE(GlobMatch("**/a*b", "/x/a/b"));
}

TEST(Ignore, GlobClassesAlternativesAndEscapes) {
  // In the nested group, "/{a,b{c,d}}/x" stands for "/a/x", "/bc/x" and "/bd/x", so "/b/x" fails.
  // An empty alternative is allowed: "/{,pre}fix" matches "/fix". Closers without an opener, as in
  // "/a]}", are plain characters.
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/file?.txt", "/file1.txt", true},
      {"/file?.txt", "/file.txt", false},
      {"/a?b", "/a/b", false},  // "?" never matches the separator
      {"/é?", "/éü", true},     // one character, not one byte
      {"/file[0-9].txt", "/file7.txt", true},
      {"/file[0-9].txt", "/fileA.txt", false},
      {"/file[!0-9].txt", "/fileA.txt", true},
      {"/file[!0-9].txt", "/file7.txt", false},
      {"/[abc]", "/b", true},
      {"/[a-cx]", "/x", true},
      {"/[a-c]", "/d", false},
      {"/a[!x]b", "/a/b", false},
      {"/[à-ü]", "/é", true},
      {"**/*.{tmp,bak}", "/d/x.bak", true},
      {"**/*.{tmp,bak}", "/d/x.tmp", true},
      {"**/*.{tmp,bak}", "/d/x.txt", false},
      {"/{a,b{c,d}}/x", "/bd/x", true},
      {"/{a,b{c,d}}/x", "/b/x", false},
      {"/{,pre}fix", "/fix", true},
      {"/{a,[xy]z}", "/yz", true},
      {"/a\\*b", "/a*b", true},
      {"/a\\*b", "/aXb", false},
      {"/\\[x]", "/[x]", true},
      {"/{a,b}", "/{a,b}", false},
      {"/a]}", "/a]}", true},
      {"/*b", "/aab", true},  // a star followed by a plain byte met more than once
      {"**/ab", "/a/ab/ab", true},
      {"**/ab", "/x/aab", false},
      {"**/b*c", "/b/bxc", true},
      {"/*/x", "/a/x", true},  // a single star may end on the separator
      {"/a*/x", "/ab/c/x", false},
      {"*c", "abc/c", false},
  };
  for (const auto& c : cases) {
    // Each pattern here must also be valid, so an expected mismatch comes from the path and not
    // from a malformed pattern.
    EXPECT_OK(ValidateGlob(c.pattern)) << c.pattern;
    EXPECT_EQ(GlobMatch(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
  }
  // Refused are the empty pattern, classes left open or without members, groups left open, and a
  // backslash with nothing after it to escape. In "{a,[b}" the open class takes the brace in, so
  // neither is closed.
  for (const char* bad : {"", "[a", "[]", "[!]", "{a,b", "{a,[b}", "x\\"}) {
    EXPECT_FALSE(ValidateGlob(bad).ok()) << bad;
  }
  // Exclusions reach ignore checks through the same matcher.
  EXPECT_TRUE(IsIgnoredFile("docs/report.bak", {"**/*.{tmp,bak}"}));
  EXPECT_FALSE(IsIgnoredFile("docs/report.txt", {"**/*.{tmp,bak}"}));
}

// The smallest endpoint the ignore check can work on: its info names ".dovra" as the one thing to
// ignore. LoadNode fails on each call, so no answer can come from a loaded node.
class NamedEndpoint : public Endpoint {
 public:
  EndpointInfo GetEndpointInfo() override { return EndpointInfo{"mem://x", false, false, false, {}, {".dovra"}}; }
  rt::Result<NodePtr> LoadNode(const rt::Context&, const std::string&, bool) override { return rt::Unexpected(rt::Error::New("no")); }
};

// Builds long patterns and paths from a short piece; zero or fewer times gives an empty string.
std::string Repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Patterns whose stars retried the same places again and again took
// exponential time; they end at once now, with the same answers.
TEST(Ignore, ManyStarsMatchInTime) {
  // With 2000 equal letters every star has a great many places to stop, and a pattern ending in
  // "b" can only fail after all of them are ruled out.
  const std::string longA(2000, 'a');
  const struct {
    std::string pattern, path;
    bool match;
  } cases[] = {
      {"*******************\xcc", "\xcc" "a\xcc" "\xcc" "*\xcc" "**********\xa8" "\x1d" "`\xa9" "\xa9" "\x19" "b\xf9" "{/", false},
      {"*a*a*a*a*a*a*a*a*a*a*a*b", longA, false},
      {"*a*a*a*a*a*a*a*a*a*a*a*a", longA, true},
      {"**a**a**a**a**a**a**a**/b", longA + "/" + longA, false},
      {"***/x", "a/b/x", true},
      {"*/x", "a/b/x", false},
      {"{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}b", std::string(60, 'a'), false},
      {"{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}{*,a}b", std::string(60, 'a') + "b", true},
      {Repeat("{*,a*,b*}", 200) + "z", Repeat("ab", 300), false},
      {Repeat("*a", 300) + "b", longA, false},
      {Repeat("**/x", 100), Repeat("x/", 400) + "x", true},
      {std::string(3000, '{') + "a" + std::string(3000, '}'), "a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.path), c.match) << c.pattern.substr(0, 40);
  // Long runs of openers are checked in one pass too.
  EXPECT_FALSE(ValidateGlob(std::string(20000, '[')).ok());
  EXPECT_FALSE(ValidateGlob(std::string(20000, '{')).ok());
}

// A star ending an alternative meets what follows the group: a star there
// makes the two one "**"; a "[" that opens no class leaves every "{" before
// it a literal.
TEST(Ignore, GlobAlternativesJoinWhatFollows) {
  const struct {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/{x,*}*", "/a/b", true},       {"/{x*,y}", "/xa/b", false}, {"/{x*,y}", "/xab", true},
      {"{{a,*},b}*c", "/q/c", true},   {"*{*,b}c", "/q/c", false},  {"{[}{a}", "{[}a", true},
      {"{[]}]}", "{[]}]}", true},      {"{[]}]}", "]", false},      {"/{a,b}{c,d}", "/bc", true},
  };
  for (const auto& c : cases) EXPECT_EQ(GlobMatch(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
  // Matching and validating differ here: GlobMatch reads this pattern as literal text, as the
  // table shows, while ValidateGlob refuses it. A caller that wants malformed patterns reported
  // has to validate them.
  EXPECT_FALSE(ValidateGlob("{[}{a}").ok());
}

// Long stretches a star passes over are skipped at once, up to the bytes
// the pattern waits for or a "/" a single star stops at; patterns read
// once are kept for the next paths, more of them than are kept at a time.
TEST(Ignore, GlobSkipsAndReusedReadings) {
  // Long enough that stepping through it byte by byte for each star is real work, and free of
  // slashes, so a single star can pass over all of it.
  const std::string longName(5000, 'x');
  const struct {
    std::string pattern, path;
    bool match;
  } cases[] = {
      {"**/.DS_Store", "/" + longName + "/.DS_Store", true},
      {"**/.DS_Store", "/" + longName + "/.DS_Store/", false},
      {"/*x", "/" + longName + "/x", false},
      {"/*/x", "/" + longName + "/x", true},
      {"/*y", "/" + longName + "y", true},
      {"**", "a/b", true},
      {"***", "a/b", true},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"/a*", "/abc/", false},
      {"**x", "/a/b/x", true},
      {"*.{tmp,bak}", longName + ".bak", true},
      {"[!/]*", "/a", false},
      {"?*/", "é" + longName + "/", true},
  };
  // The second round repeats each question, so an answer that changes once a pattern has been read
  // before shows up with its round number.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(GlobMatch(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path.substr(0, 20) << " round " << round;
    }
  }
}

// An endpoint's ignored name counts only as the whole last element of the path: "a/b/.dovra" is
// ignored, but not a child of such a folder, nor "x.dovra".
TEST(Endpoint, IgnoresChecksumsAndETags) {
  NamedEndpoint ep;
  EXPECT_TRUE(Ignores(ep, "a/b/.dovra"));
  EXPECT_FALSE(Ignores(ep, "a/.dovra/b"));
  EXPECT_FALSE(Ignores(ep, "a/x.dovra"));

  ::tree::Node folder;
  folder.set_type(::tree::COLLECTION);
  EXPECT_FALSE(NodeRequiresChecksum(folder));
  ::tree::Node leaf;
  leaf.set_type(::tree::LEAF);
  EXPECT_TRUE(NodeRequiresChecksum(leaf));
  // A leaf without an etag, or with one that has a dash and a number at the end, still needs its
  // checksum computed. Plain 32-digit hex, the form of an MD5, is enough to do without.
  leaf.set_etag("abc-3");
  EXPECT_TRUE(NodeRequiresChecksum(leaf));
  leaf.set_etag("00000000000000000000000000000000-1");
  EXPECT_TRUE(NodeRequiresChecksum(leaf));
  leaf.set_etag("d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(NodeRequiresChecksum(leaf));

  // The etag is the MD5 of the text in lowercase hex, the same form that the leaf above was
  // accepted with.
  EXPECT_EQ(StringContentToETag(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(StringContentToETag("hello"), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_TRUE(IsFolderHiddenFile("a/b/.dovra"));

  // Marking an error as a config error leaves its message untouched, and the mark is still found
  // after a further wrap. The original error stays unmarked.
  rt::Error inner = rt::Error::New("parse \"x\": bad");
  rt::Error cfg = NewConfigError(inner);
  EXPECT_EQ(cfg.Message(), inner.Message());
  EXPECT_TRUE(HasConfigError(cfg));
  EXPECT_TRUE(HasConfigError(rt::Error::Wrap(cfg, "outer")));
  EXPECT_FALSE(HasConfigError(inner));
}

// Child counts decide when they are known, and the size is then ignored: no folders or files with
// 1000 bytes is empty. With only the size known, up to 36 bytes count as empty and 37 do not. With
// neither known the root is taken as not empty.
TEST(Endpoint, RootStatEmptiness) {
  struct Case {
    bool children, size;
    int64_t folders, files, bytes;
    bool empty;
  } cases[] = {
      {false, true, 0, 0, 36, true}, {false, true, 0, 0, 37, false}, {true, true, 0, 0, 1000, true},
      {true, false, 1, 0, 0, false}, {false, false, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    EndpointRootStat s;
    s.HasChildrenInfo = c.children;
    s.HasSizeInfo = c.size;
    s.Folders = c.folders;
    s.Files = c.files;
    s.Size = c.bytes;
    EXPECT_EQ(s.IsEmpty(), c.empty) << c.children << c.size << c.folders << c.bytes;
  }
  EndpointRootStat s;
  // PgSize is set so that its absence from the JSON means it is left out, not merely zero; the
  // other members are written even at zero.
  s.PgSize = 5;
  EXPECT_EQ(nlohmann::ordered_json(s).dump(), R"({"HasChildrenInfo":false,"HasSizeInfo":false,"Size":0,"Folders":0,"Files":0})");
}

TEST(Status, JSONForm) {
  auto plain = NewProcessingStatus("x");
  EXPECT_EQ(plain.MarshalJSON().dump(), R"({"IsError":false,"StatusString":"x"})");

  auto node = std::make_shared<::tree::Node>();
  node->set_uuid("u1");
  node->set_path("a/b");
  node->set_type(::tree::COLLECTION);
  // The setters return the status, so they chain. The text "disk full" does not reach the JSON,
  // only the IsError flag does, which is why the error read back below carries the status text
  // instead.
  auto full = NewProcessingStatus("Copying 50% of a/b").SetError(rt::Error::New("disk full")).SetProgress(0.1f).SetNode(node).SetEndpoint("fs:///x");
  EXPECT_EQ(full.MarshalJSON().dump(),
            R"({"EndpointURI":"fs:///x","IsError":true,"Node":{"Uuid":"u1","Path":"a/b","Type":2},"Progress":0.1,"StatusString":"Copying 50% of a/b"})");

  ProcessingStatus back;
  ASSERT_OK(back.UnmarshalJSON(std::string_view(full.MarshalJSON().dump())));
  EXPECT_EQ(back.String(), "Copying 50% of a/b");
  ASSERT_TRUE(back.IsError());
  EXPECT_EQ(back.Error().Message(), "Copying 50% of a/b") << "the error carries the status text";
  EXPECT_EQ(back.EndpointURI(), "fs:///x");
  ASSERT_TRUE(back.Node());
  EXPECT_EQ(back.Node()->path(), "a/b");
  EXPECT_EQ(back.Progress(), 0) << "progress is not read back";

  ProcessingStatus keep = NewProcessingStatus("old").SetError(rt::Error::New("e"));
  ASSERT_OK(keep.UnmarshalJSON(std::string_view(R"({"StatusString":"new"})")));
  EXPECT_TRUE(keep.IsError()) << "no IsError member leaves the error";
  // An array parses but is no object, and "{bad" does not parse at all. Both fail before any field
  // is touched, so the text is still "new" afterwards.
  EXPECT_FALSE(keep.UnmarshalJSON(std::string_view("[1,2]")).ok());
  EXPECT_FALSE(keep.UnmarshalJSON(std::string_view("{bad")).ok());
  EXPECT_EQ(keep.String(), "new");
}

TEST(Status, CopiesKeepTheirOwnEndpointAndNode) {
  auto a = std::make_shared<::tree::Node>();
  a->set_path("a");
  auto b = std::make_shared<::tree::Node>();
  b->set_path("b");
  // Each copy then changes one field. A setter writing into storage shared between copies would
  // alter first as well, and one replacing endpoint and node together would lose the field it was
  // not given. The node checks compare pointers, so the same node object is expected, not an equal
  // one.
  const ProcessingStatus first = NewProcessingStatus("x").SetEndpoint("fs:///one").SetNode(a);
  ProcessingStatus second = first;
  second.SetEndpoint("fs:///two");
  ProcessingStatus third = first;
  third.SetNode(b);
  EXPECT_EQ(first.EndpointURI(), "fs:///one");
  EXPECT_EQ(first.Node(), a);
  EXPECT_EQ(second.EndpointURI(), "fs:///two");
  EXPECT_EQ(second.Node(), a) << "setting the endpoint keeps the node";
  EXPECT_EQ(third.EndpointURI(), "fs:///one") << "setting the node keeps the endpoint";
  EXPECT_EQ(third.Node(), b);
  const ProcessingStatus none = NewProcessingStatus("y");
  EXPECT_EQ(none.EndpointURI(), "");
  EXPECT_FALSE(none.Node());
}

TEST(Events, ScanEventsAndContexts) {
  auto node = std::make_shared<::tree::Node>();
  node->set_type(::tree::COLLECTION);
  // Size and etag are given to a folder on purpose: the event reports 0 and an empty etag for it,
  // while the attached source node keeps "abc", as the JSON round trip at the end shows.
  node->set_size(99);
  node->set_etag("abc");
  EventInfo e = NodeToEventInfo(rt::Background(), "a/b", node, EventCreate);
  EXPECT_TRUE(e.Folder);
  EXPECT_TRUE(e.ScanEvent);
  EXPECT_EQ(e.Size, 0);
  EXPECT_EQ(e.Etag, "");
  ASSERT_TRUE(e.Metadata.has_value());
  EXPECT_TRUE(e.Metadata->empty());
  // A UTC time with milliseconds always takes 24 characters: 10 for the date, the "T", 8 for the
  // time, 4 for the fraction and the "Z".
  EXPECT_EQ(e.Time.size(), 24u);
  EXPECT_EQ(e.Time.back(), 'Z');
  EXPECT_EQ(UTCMillisTime(rt::FromUnix(1599746587, 123456789)), "2020-09-10T14:03:07.123Z");

  rt::Context ctx = metadata::WithAdditionalMetadata(rt::Background(), {{"parent", "1"}});
  EventInfo none;
  // Comparing the context nodes shows that nothing was added on top of the parent, rather than an
  // equal context being built.
  EXPECT_EQ(none.CreateContext(ctx).node(), ctx.node()) << "no metadata: same context";
  EventInfo withMeta;
  withMeta.Metadata = MetadataMap{{"X-Dovra-Session", "s1"}};
  auto md = metadata::ContextMetadata(withMeta.CreateContext(ctx));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->count("parent"), 0u) << "the event's metadata hides the parent's";
  EXPECT_EQ(md->at("X-Dovra-Session"), "s1");
  // A nil parent is accepted too, and the event's metadata still yields a usable context.
  EXPECT_FALSE(withMeta.CreateContext(rt::Context{}).IsNil());

  nlohmann::ordered_json j = e;
  EventInfo back = j.get<EventInfo>();
  EXPECT_EQ(back.Path, "a/b");
  ASSERT_TRUE(back.ScanSourceNode);
  EXPECT_EQ(back.ScanSourceNode->etag(), "abc");
  EXPECT_FALSE(j.contains("Source"));
}

// Stored sizes that no int64 holds are left out; those it holds are read.
TEST(Events, StoredSizesBeyondInt64AreLeftOut) {
  // The limits themselves are kept, and one step outside is not needed to fail:
  // 18446744073709551615 fits only an unsigned 64-bit value, and -1e19 lies below the lowest
  // int64. A left-out size stays at 0. A whole number written as 3.0 is read as 3, but a number
  // inside a string is not read.
  const struct {
    const char* json;
    int64_t size;
  } cases[] = {
      {R"({"Size":1e300})", 0},
      {R"({"Size":-1e19})", 0},
      {R"({"Size":18446744073709551615})", 0},
      {R"({"Size":9223372036854775807})", INT64_MAX},
      {R"({"Size":-9223372036854775808})", INT64_MIN},
      {R"({"Size":12})", 12},
      {R"({"Size":3.0})", 3},
      {R"({"Size":"12"})", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nlohmann::ordered_json::parse(c.json).get<EventInfo>().Size, c.size) << c.json;
  }
}

TEST(Command, FanOutToSubscribersAndStop) {
  {
    // Without listeners commands are taken and dropped: the third Publish
    // returns only once the fan-out drained the first two.
    auto idle = Command::NewCommand();
    for (int i = 0; i < 3; ++i) idle->Publish(Pause);
    idle->Stop();
  }
  auto cmd = Command::NewCommand();
  auto a = cmd->Subscribe();
  auto b = cmd->Subscribe();
  std::optional<SyncCmd> gotA, gotB;
  // Each listener reads on its own thread, so the test does not depend on which one the fan-out
  // serves first. The joins come before the results are compared, since the threads write them.
  std::thread ra([&] { gotA = a.commands.Recv(); });
  std::thread rb([&] { gotB = b.commands.Recv(); });
  cmd->Publish(Interrupt);
  ra.join();
  rb.join();
  EXPECT_EQ(gotA, Interrupt);
  EXPECT_EQ(gotB, Interrupt);

  // A listener that stopped reading does not hold up the others once it has
  // unsubscribed.
  auto stuck = cmd->Subscribe();
  auto live = cmd->Subscribe();
  cmd->Publish(Resume);
  // Sending a value and closing the channel both end a subscription. Neither a nor b reads Resume,
  // so they have to leave before live can be sure to get it.
  a.unsubscribe.Send(true);
  b.unsubscribe.Close();
  std::optional<SyncCmd> got;
  // Leaving happens on another thread because the main one may be blocked in Recv until stuck is
  // gone.
  std::thread unsub([&] {
    std::this_thread::sleep_for(milliseconds(20));
    stuck.unsubscribe.Send(true);
  });
  EXPECT_EQ(live.commands.Recv(), Resume);
  unsub.join();

  cmd->Stop();
  // A second Stop must return without harm.
  cmd->Stop();
  EXPECT_FALSE(live.commands.Recv().has_value()) << "Stop closes the listeners";
  cmd->Publish(Pause);  // after Stop: dropped, returns
  // Subscribing after Stop gives a channel that is already closed, so Recv returns empty instead
  // of waiting forever.
  auto late = cmd->Subscribe();
  EXPECT_FALSE(late.commands.Recv().has_value());
}

TEST(Retry, StopsOnSuccessAndReportsLastErrorOrTimeout) {
  int calls = 0;
  auto start = rt::SteadyClock::now();
  EXPECT_OK(Retry([&] { ++calls; return rt::Error{}; }));
  EXPECT_EQ(calls, 1);

  calls = 0;
  // The call number is part of the message, so the check below can tell the last retry's error
  // from an earlier one.
  rt::Error e = Retry([&] { return rt::Error::New(fmt::format("fail {}", ++calls)); }, {milliseconds(20), milliseconds(70)});
  // Once, then at 20, 40 and 60 ms; a loaded machine may skip a late tick.
  EXPECT_GE(calls, 2);
  EXPECT_LE(calls, 4);
  EXPECT_EQ(e.Message(), fmt::format("fail {}", calls));

  calls = 0;
  // A zero tick means no retries, so only the 30 ms timeout can end the wait. The first call's "x"
  // is not kept, and the result is "timeout".
  e = Retry([&] { ++calls; return rt::Error::New("x"); }, {milliseconds(0), milliseconds(30)});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(e.Message(), "timeout");

  calls = 0;
  e = Retry([&] { return ++calls < 3 ? rt::Error::New("x") : rt::Error{}; }, {milliseconds(10)});
  EXPECT_OK(e);
  EXPECT_EQ(calls, 3);

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // Cancelling beforehand does not prevent the first call, so index 0 is recorded once. The wait
  // then ends at once with the context's error, not the first call's "x".
  cancel();
  std::vector<int> indexes;
  e = RetryWithCtx(ctx, [&](int i) { indexes.push_back(i); return rt::Error::New("x"); }, {milliseconds(10), std::chrono::seconds(5)});
  EXPECT_TRUE(e.Is(rt::ErrCanceled()));
  EXPECT_EQ(indexes, std::vector<int>{0});

  indexes.clear();
  e = RetryWithCtx(rt::Background(), [&](int i) { indexes.push_back(i); return indexes.size() < 4 ? rt::Error::New("x") : rt::Error{}; },
                   {milliseconds(5)});
  EXPECT_OK(e);
  // The fourth call succeeds. The first call and the first retry both get index 0, hence the
  // repeated zero.
  EXPECT_EQ(indexes, (std::vector<int>{0, 0, 1, 2}));
  // The cancelled run had a 5 s timeout, so staying below that for the whole test shows it did not
  // wait it out.
  EXPECT_LT(rt::SteadyClock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace tulvo::model
