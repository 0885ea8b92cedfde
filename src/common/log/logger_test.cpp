/*
 * Checks the logger by the exact lines it produces, mostly by installing a builder that writes to
 * memory and comparing what arrives there. The main logger's holder is process-wide and keeps its
 * builder from one test to the next, so in-process tests that log through Logger install their own
 * first. Tests that need untouched holders or a redirected standard output run in a fresh process
 * and return their mismatches as text. Those where the process must end use death tests.
 */
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/auth/claim/claim.h"
#include "common/log/encoder.h"
#include "common/log/log.h"
#include "common/log/memory.h"
#include "common/log/recorder.h"
#include "common/log/rotate.h"
#include "common/log/test_util.h"
#include "common/service/context/context.h"
#include "common/utils/context/metadata.h"

namespace tulvo::log {
namespace {

namespace sc = servicecontext;
using namespace std::chrono_literals;

rt::Context Service(std::string name, uint64_t color) {
  return sc::WithServiceColor(sc::WithServiceName(rt::Background(), std::move(name)), color);
}

// Installs a console builder writing into a fresh memory output.
std::shared_ptr<MemoryWriteSyncer> ConsoleToMemory(Level level = Level::Info) {
  auto mem = std::make_shared<MemoryWriteSyncer>();
  // The builder captures mem by value, so the output lives as long as the holder keeps the
  // builder, even after the test has returned. Nothing is built here; the next Logger call does
  // that.
  SetLoggerInit([mem, level] { return ZapLogger(NewCore({Encoding::Console, level, false, {mem}})); });
  return mem;
}

// The part of a console line after the time and level.
std::string AfterLevel(const std::string& line) {
  // For "time\tINFO\tname\tmsg\n" the second tab is the one before name, so "name\tmsg\n" is
  // returned. With fewer than two tabs, npos + 1 wraps to 0 and the whole line comes back.
  auto first = line.find('\t');
  auto second = line.find('\t', first + 1);
  return line.substr(second + 1);
}

TEST(Logger, NamesAfterTheServiceInItsColour) {
  auto mem = ConsoleToMemory();
  Logger(Service("sync-task", 35)).Info("a");
  // Colour 0 means no colour: the name is written without escape codes.
  Logger(Service("sync-task", 0)).Info("b");
  Logger(rt::Background()).Info("c");
  // An empty context returns from Logger before any naming, while the background one goes through
  // it and finds no service name. Both must give a line without a name column.
  Logger(rt::Context()).Info("d");
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(AfterLevel(lines[0]), "\x1b[35msync-task\x1b[0m\ta\n");
  EXPECT_EQ(AfterLevel(lines[1]), "sync-task\tb\n");
  EXPECT_EQ(AfterLevel(lines[2]), "c\n");
  EXPECT_EQ(AfterLevel(lines[3]), "d\n");
}

TEST(Logger, OperationFields) {
  auto mem = ConsoleToMemory();
  const rt::Context base = rt::Background();
  Logger(sc::WithOperationID(base, "op-1")).Info("id only");
  Logger(sc::WithOperationID(base, "op-2", "Merge")).Info("both");
  // A label counts only together with an id, so this line must carry no fields at all.
  Logger(sc::WithOperationID(base, "", "Merge")).Info("label only");
  auto lines = mem->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(AfterLevel(lines[0]), "id only\t{\"OperationUuid\": \"op-1\"}\n");
  EXPECT_EQ(AfterLevel(lines[1]), "both\t{\"OperationUuid\": \"op-2\", \"OperationLabel\": \"Merge\"}\n");
  EXPECT_EQ(AfterLevel(lines[2]), "label only\n");
}

TEST(Logger, FillLogContextOrderAndSources) {
  rt::Context ctx = sc::WithSpan(rt::Background(), sc::Span{"span", "parent", "root"});
  ctx = sc::WithOperationID(ctx, "op", "label");
  // The scheduler headers are looked up through CanonicalMeta, so the lower-case job key is still
  // found. The peer keys are looked up exactly as spelled, so "remoteaddress" must not show up or
  // replace "RemoteAddress".
  ctx = metadata::WithAdditionalMetadata(ctx, {{"x-dovra-job-uuid", "job"},
                                                {"X-Dovra-Task-Uuid", "task"},
                                                {"X-Dovra-Task-ActionPath", "path"},
                                                {"UserAgent", "ua"},
                                                {"RemoteAddress", "1.2.3.4"},
                                                {"remoteaddress", "ignored: exact keys only"}});
  ctx = claim::WithClaims(ctx, claim::Claims{"alice", "uuid-a", "/g", "admin", "ROOT"});
  std::string got;
  auto mem = std::make_shared<MemoryWriteSyncer>();
  ZapLogger(NewCore({Encoding::JSON, Level::Info, false, {mem}})).With(FillLogContext(ctx)).Info("m");
  // ordered_json keeps the members in the order they were written; a plain json object would sort
  // them by key and hide a wrong order.
  auto j = nlohmann::ordered_json::parse(mem->Lines().at(0));
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto& [k, v] : j.items()) {
    // Drops what the encoder adds itself, leaving only the context's fields.
    if (k != "level" && k != "ts" && k != "msg") fields.emplace_back(k, v.get<std::string>());
  }
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"SpanRootUuid", "root"}, {"SpanParentUuid", "parent"}, {"SpanUuid", "span"},
                        {"OperationUuid", "op"}, {"OperationLabel", "label"},
                        {"SchedulerJobUuid", "job"}, {"SchedulerTaskUuid", "task"}, {"SchedulerTaskActionPath", "path"},
                        {"RemoteAddress", "1.2.3.4"}, {"UserAgent", "ua"},
                        {"UserName", "alice"}, {"UserUuid", "uuid-a"}, {"GroupPath", "/g"}, {"Profile", "admin"},
                        {"Roles", "ROOT"}}));
  EXPECT_TRUE(FillLogContext(rt::Background()).empty());
  // A span without parents gives its own id only.
  auto only = FillLogContext(sc::WithSpan(rt::Background(), sc::Span{"s", "", ""}));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].key, "SpanUuid");
}

TEST(Logger, NothingBeforeInit) {
  // In this process another test may already have installed a builder, and the holder has no way
  // back to its initial state.
  EXPECT_IN_FRESH_PROCESS([] {
    std::string dir = testing::MakeTempDir();
    std::string out = testing::RedirectStdOut(dir);
    rt::Context ctx = Service("sync-task", 35);
    Logger(ctx).Error("not shown");
    Logger(rt::Context()).Info("not shown");
    Auditer(ctx).Info("not shown");
    TasksLogger(ctx).Info("not shown");
    std::string problems;
    // Fatal is the highest level, so a logger that refuses it has no output for the other levels
    // either.
    if (Logger(ctx).Enabled(Level::Fatal)) problems += "logger enabled before Init; ";
    if (!testing::ReadFile(out).empty()) problems += "output before Init: " + testing::ReadFile(out);
    std::filesystem::remove_all(dir);
    return problems;
  });
}

TEST(Logger, FatalEndsTheProcessAlsoBeforeInit) {
  // This style runs the test binary again for each death test instead of only forking, so the
  // child starts without loggers or threads left by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With no builder installed, the current logger is disabled and Fatal writes the line to
  // descriptor 2 itself, which is where the expected pattern is looked for.
  EXPECT_EXIT(Fatal("cannot go on", {String("k", "v")}), ::testing::ExitedWithCode(1), "FATAL.*cannot go on");
  // The builder writes to descriptor 2 because a death test matches its pattern against standard
  // error only.
  EXPECT_EXIT(
      {
        auto mem = std::make_shared<MemoryWriteSyncer>();
        SetLoggerInit([] { return ZapLogger(NewCore({Encoding::Console, Level::Info, false, {std::make_shared<FdWriteSyncer>(2)}})); });
        Logger(rt::Background()).Fatal("through the logger");
      },
      ::testing::ExitedWithCode(1), "FATAL.*through the logger");
}

// The console mode end to end: stdout and a registered file get the same
// exact lines.
TEST(Logger, ConsoleModeWritesStdOutAndRegisteredFiles) {
  EXPECT_IN_FRESH_PROCESS([] {
    std::string dir = testing::MakeTempDir();
    std::string out = testing::RedirectStdOut(dir);
    Init();
    rt::Context ctx = Service("sync-task", 35);
    // Logged before the file is registered, so it must appear on standard output alone.
    Logger(ctx).Info("before the file");
    auto file = std::make_shared<RotatingFile>(SyncLogOptions(dir + "/logs"));
    RegisterWriteSyncer(file);
    // Taken after the registration on purpose: registering only marks the logger for rebuilding,
    // and a handle obtained earlier would still lack the file.
    ZapLogger l = Logger(ctx);
    l.Info("Starting sync", String("NodePath", "a/b"), Duration("Took", 1500ms));
    l.Warn("no fields");
    Logger(sc::WithOperationID(ctx, "op-1")).Debug("hidden at Info");
    std::string problems;
    const std::string std = testing::ReadFile(out);
    const std::string logged = testing::ReadFile(dir + "/logs/sync.log");
    const std::string t = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d{4})";
    const std::regex wantStd(
        t + "\t\x1b\\[34mINFO\x1b\\[0m\t\x1b\\[35msync-task\x1b\\[0m\tbefore the file\n" +
        t + "\t\x1b\\[34mINFO\x1b\\[0m\t\x1b\\[35msync-task\x1b\\[0m\tStarting sync\t\\{\"NodePath\": \"a/b\", \"Took\": \"1.5s\"\\}\n" +
        t + "\t\x1b\\[33mWARN\x1b\\[0m\t\x1b\\[35msync-task\x1b\\[0m\tno fields\n");
    // regex_match must cover the whole text, so an extra line, such as the Debug one, fails as
    // well.
    if (!std::regex_match(std, wantStd)) problems += "stdout: " + std + "; ";
    // Cutting off the first line of standard output must leave the file's exact bytes, colour
    // codes included.
    auto nl = std.find('\n');
    if (nl == std::string::npos || logged != std.substr(nl + 1)) problems += "file: " + logged + "; ";
    std::filesystem::remove_all(dir);
    return problems;
  });
}

TEST(Logger, ProductionModeWritesJSONToStdOutFileAndLogService) {
  EXPECT_IN_FRESH_PROCESS([] {
    std::string dir = testing::MakeTempDir();
    std::string out = testing::RedirectStdOut(dir);
    ::setenv("TULVO_LOG_DIR", (dir + "/logs").c_str(), 1);
    auto recorder = std::make_shared<MemoryLogRecorder>();
    std::string service;
    // Set before the first Logger call, like the log folder above, because the production outputs
    // are created once per process and then reused by later rebuilds.
    SetLogRecorderClientFactory([recorder, &service](const std::string& name) -> rt::Result<std::shared_ptr<LogRecorderClient>> {
      service = name;
      return recorder;
    });
    GetSettings().LogConfig = "production";
    Init();
    rt::Context ctx = sc::WithOperationID(Service("sync-task", 35), "op-1");
    ctx = sc::WithSpan(ctx, sc::Span{"span-1", "", ""});
    Logger(ctx).Info("hello", Int("n", 1), Duration("d", 250ms));
    std::string problems;
    const std::string std = testing::ReadFile(out);
    // The name has no colour codes in production, context fields come before those of the call,
    // and the 250ms duration is written as the number 0.25.
    const std::regex want(
        "\\{\"level\":\"info\",\"ts\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\",\"logger\":\"sync-task\","
        "\"msg\":\"hello\",\"SpanUuid\":\"span-1\",\"OperationUuid\":\"op-1\",\"n\":1,\"d\":0.25\\}\n");
    if (!std::regex_match(std, want)) problems += "stdout: " + std + "; ";
    const std::string file = testing::ReadFile(dir + "/logs/dovra.log");
    if (file != std) problems += "dovra.log: " + file + "; ";
    // Delivery to the log service may finish after Info has returned, so the test waits. A record
    // can only arrive through the client the factory handed out, so service has been set once this
    // succeeds.
    if (!recorder->WaitForRecords(1, 30s)) {
      problems += "no record; ";
    } else {
      auto r = recorder->Records()[0];
      if (service != "dovra.grpc.log") problems += "service " + service + "; ";
      // The call's number and duration are in the JSON line but must be absent from the record,
      // while the message and the context's span must be there.
      if (r.count("n") || r.count("d") || r["msg"] != "hello" || r["SpanUuid"] != "span-1" || !r.count("nano"))
        problems += "record: " + nlohmann::json(r).dump() + "; ";
    }
    std::filesystem::remove_all(dir);
    return problems;
  });
}

// Loggers handed out before a rebuild keep their outputs; building and
// registering may overlap with logging from every task.
TEST(Logger, RebuildsWhileLogging) {
  std::atomic<int> builds{0};
  auto mem = std::make_shared<MemoryWriteSyncer>();
  SetLoggerInit([&builds, mem] {
    builds++;
    return ZapLogger(NewCore({Encoding::Console, Level::Info, false, {mem}}));
  });
  ZapLogger first = Logger(rt::Background());
  std::vector<std::thread> threads;
  constexpr int kThreads = 6, kLines = 200;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i] {
      // Asks for the logger anew for each line, so the threads keep meeting the rebuilds that the
      // registrations below cause.
      for (int n = 0; n < kLines; ++n) Logger(Service("t" + std::to_string(i), 36)).Info("line");
    });
  }
  for (int i = 0; i < 20; ++i) RegisterWriteSyncer(std::make_shared<MemoryWriteSyncer>());
  for (auto& t : threads) t.join();
  // The handle shares ownership of its core, so it still writes to mem however often the holder
  // has rebuilt.
  first.Info("old logger");
  // The builder ignores the registered outputs, so mem gets every line: 6 * 200 from the threads
  // plus the last one, 1201.
  EXPECT_EQ(mem->Lines().size(), static_cast<size_t>(kThreads * kLines + 1));
  EXPECT_GE(builds.load(), 2);
  // One first build and at most one more for each of the 20 registrations make 21; the bound
  // leaves one to spare.
  EXPECT_LE(builds.load(), 22);
}

}  // namespace
}  // namespace tulvo::log
