/*
 * Tests the configuration build from outside, by starting the probe program in a fresh folder for
 * each case and checking its output, exit code and the files it leaves. A separate process is
 * needed because the configuration is built once per process, so one test binary could not build
 * it for several folders. The cases cover a first and second start, unusable documents, a failed
 * migration and an edit made while the program runs.
 */
#include "common/config/config.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/config/file/versions.h"
#include "common/config/migrations.h"
#include "platform/datadir.h"
#include "tests/testutil/child.h"
#include "tests/testutil/tempdir.h"

namespace tulvo::config {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The probe's standard output and exit code, run in `dir`.
struct ProbeRun {
  std::string out;
  // Stays at -1 until the child has been waited for, so it can't be mistaken for a normal exit
  // code.
  int code = -1;
};

// Sets the working folder in this process's environment, which the child inherits, and removes the
// other folder variables so that values from the surrounding shell do not reach it.
ProbeRun Probe(const std::string& dir) {
  ::setenv("TULVO_WORKING_DIR", dir.c_str(), 1);
  for (const char* v : {"TULVO_DATA_DIR", "TULVO_LOG_DIR", "TULVO_SERVICES_DIR"}) ::unsetenv(v);
  testutil::Child child(TULVO_CONFIG_PROBE, {});
  ProbeRun r;
  // The callback never reports a match, so reading goes on past every line and collects the whole
  // output, within the 20 second limit.
  child.ReadUntil([&](const std::string& line) {
    r.out += line + "\n";
    return false;
  }, 20s);
  r.code = child.Wait(20s);
  return r;
}

TEST(ServerConfig, FirstBuildMakesMigratesSavesAndRecordsThenASecondStartWritesNothing) {
  testutil::TempDir dir("tulvo-srvcfg");
  const std::string file = dir.Join("dovra.json");
  ProbeRun first = Probe(dir.path());
  ASSERT_EQ(first.code, 0) << first.out;
  EXPECT_NE(first.out.find("[Configs] Upgrading: setting default config services/dovra.web.oauth/secret\n"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("[Configs] successfully saved config after upgrade - Reloading from source\n"), std::string::npos)
      << first.out;
  std::string text = Read(file);
  // rfind with position 0 matches only at the very start, so this checks the beginning of the
  // file: sorted keys and a two-space indent.
  EXPECT_EQ(text.rfind("{\n  \"defaults\": {\n    \"update\": {\n", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json saved = json::parse(text);
  json sample = json::parse(SampleConfig());
  ASSERT_TRUE(saved["services"]["dovra.web.oauth"]["secret"].is_string());
  EXPECT_EQ(saved["services"]["dovra.web.oauth"]["secret"].get<std::string>().size(), 32u);
  // With the generated secret taken out, the saved document must equal the sample, which shows
  // that the upgrade changed nothing else.
  json withoutSecret = saved;
  withoutSecret["services"]["dovra.web.oauth"].erase("secret");
  EXPECT_EQ(withoutSecret, sample);

  file::BoltStore store(dir.Join("configs-versions.db"));
  auto versions = store.List(0, 10);
  ASSERT_TRUE(versions.has_value()) << versions.error().Message();
  ASSERT_EQ(versions->size(), 2u);
  // List starts from the newest entry, so the upgrade's version 2 comes before the sample's
  // version 1.
  EXPECT_EQ((*versions)[0].Id, 2u);
  EXPECT_EQ((*versions)[0].User, "dovra.system.user");
  EXPECT_EQ((*versions)[0].Log, "Configs upgrades applied");
  EXPECT_EQ((*versions)[0].Data, saved);
  EXPECT_EQ((*versions)[1].Id, 1u);
  EXPECT_EQ((*versions)[1].User, "cli");
  EXPECT_EQ((*versions)[1].Log, "Initialize with sample config");
  EXPECT_EQ((*versions)[1].Data, sample);
  ASSERT_EQ(::stat(store.FileName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The secret is now in the file, so the migrations find nothing to change: no notice, the same
  // bytes and still two versions.
  ProbeRun second = Probe(dir.path());
  ASSERT_EQ(second.code, 0) << second.out;
  EXPECT_EQ(second.out.find("[Configs]"), std::string::npos) << second.out;
  EXPECT_EQ(Read(file), text);
  EXPECT_EQ(store.List(0, 10).value_or(std::vector<file::Version>{}).size(), 2u);
}

TEST(ServerConfig, ADocumentThatIsNoObjectEndsTheProgramAndIsKept) {
  // A valid array, a truncated object and a bare number: the first and last parse but are not
  // objects, the middle one does not parse at all.
  for (const char* bad : {"[1,2]", "{\"a\": ", "12"}) {
    SCOPED_TRACE(bad);
    testutil::TempDir dir("tulvo-srvcfg");
    { std::ofstream(dir.Join("dovra.json")) << bad; }
    ProbeRun r = Probe(dir.path());
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(std::string(86, '*') + "\nIt seems that your configuration file contains invalid JSON. Did you "
                                                "edit it manually?\nFile is located at " +
                         dir.Join("dovra.json") + "\nError was:  \x1b[1;31m"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\x1b[1;31mFATAL ERROR : Aborting now\n\x1b[0m" + std::string(86, '*') + "\n"), std::string::npos)
        << r.out;
    // The rejected text must stay as the user left it, so that it can still be repaired by hand.
    EXPECT_EQ(Read(dir.Join("dovra.json")), bad);
  }
}

// A migration error is not fatal: the probe still ends with 0 and runs on the file's unchanged
// content.
TEST(ServerConfig, AFailedUpgradeSavesNothing) {
  testutil::TempDir dir("tulvo-srvcfg");
  // Here "connectors" is an object, and the connector migration is expected to fail on it.
  const std::string doc = R"({"services": {"dovra.web.oauth": {"connectors": {"type": "dovra"}}}})";
  { std::ofstream(dir.Join("dovra.json")) << doc; }
  ProbeRun r = Probe(dir.path());
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("[Configs] something went wrong while upgrading configs: moveDovraConnectors"), std::string::npos) << r.out;
  EXPECT_EQ(Read(dir.Join("dovra.json")), doc);
  // The store opens its database only when a version is written or read. The file already existed
  // and nothing was saved, so no database may appear.
  EXPECT_FALSE(std::filesystem::exists(dir.Join("configs-versions.db")));
}

// Another process rewriting the file: the running configuration follows.
TEST(ServerConfig, FollowsAnEditByAnotherProcess) {
  testutil::TempDir dir("tulvo-srvcfg");
  ::setenv("TULVO_WORKING_DIR", dir.path().c_str(), 1);
  testutil::Child child(TULVO_CONFIG_PROBE, {"watch"});
  // Waiting for this line ensures that the file has been created and the watcher is in place
  // before the edit is made.
  ASSERT_TRUE(child.ReadUntil([](const std::string& l) { return l == "watching"; }, 20s));
  json doc = json::parse(Read(dir.Join("dovra.json")));
  doc["defaults"]["url"] = "https://files.example.com";
  // Replaced atomically, so the poller can't pick up a half-written document.
  ASSERT_TRUE(platform::WriteFileAtomic(dir.Join("dovra.json"), doc.dump(2), 0600).ok());
  // The limit of 20 seconds leaves room for the 10 second poll interval.
  EXPECT_TRUE(child.ReadUntil([](const std::string& l) { return l == "url https://files.example.com"; }, 20s));
}

}  // namespace
}  // namespace tulvo::config
