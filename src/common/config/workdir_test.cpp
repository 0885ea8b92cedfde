/*
 * Checks which folder each mix of environment variables selects, that it is really created, and
 * how the process start uses it. Each body runs in a child process, because the environment, the
 * umask and the start state belong to the whole process and would leak into other tests. A body
 * returns an empty string for success and otherwise a text of what went wrong; the child prints it
 * and its exit code carries the result to the parent.
 */
#include "common/config/workdir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "common/config/startup.h"

namespace tulvo::config {
namespace {

namespace fs = std::filesystem;

// Environment changes stay inside a fresh process of their own.
#define IN_CHILD(body)                                                        \
  do {                                                                        \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                           \
    EXPECT_EXIT(                                                              \
        {                                                                     \
          std::string p_ = (body)();                                          \
          std::fprintf(stderr, "%s\n", p_.empty() ? "child ok" : p_.c_str()); \
          std::_Exit(p_.empty() ? 0 : 1);                                     \
        },                                                                    \
        ::testing::ExitedWithCode(0), "child ok");                            \
  } while (0)

// mkdtemp writes the chosen name over the X's in place, so t holds the real path afterwards; an
// empty string means that it failed.
std::string TempDir() {
  std::string t = (fs::temp_directory_path() / "tulvo-cfg-XXXXXX").string();
  return ::mkdtemp(t.data()) ? t : "";
}

// The order matters: the bit number of a mix and the index into set both follow it.
const char* const kVars[] = {"TULVO_WORKING_DIR", "TULVO_DATA_DIR", "TULVO_LOG_DIR", "TULVO_SERVICES_DIR"};

// Returns the problems as text instead of using EXPECT, as a failed expectation inside the child
// would not reach the parent's result. An empty string means that the path, the kind of file and
// the mode were all right.
std::string Check(const rt::Result<std::string>& got, const std::string& want, const std::string& what) {
  if (!got.has_value()) return what + ": " + got.error().Message() + "; ";
  struct stat st;
  std::string problems;
  if (*got != want) problems += what + ": got " + *got + " want " + want + "; ";
  if (::stat(got->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0755)
    problems += what + ": not a 0755 folder " + *got + "; ";
  return problems;
}

// Every mix of the four variables, each form asked for: no kind, the three
// kinds and a kind the package does not know.
TEST(ApplicationWorkingDir, EveryMixOfTheFourVariables) {
  // A fixed umask of 022 keeps all of 0755; under 077 the same mkdir would give 0700 and fail the
  // mode check.
  IN_CHILD([] {
    std::string root = TempDir();
    std::string problems;
    ::umask(022);
    ::unsetenv("APPDATA");
    ::setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
    const std::string user = root + "/xdg/Dovra/tulvo";
    // Bit i of mix sets variable i. Mix 5 is binary 0101, so the working and the log folder are
    // set: data is then expected at m5/TULVO_WORKING_DIR/data and logs at m5/TULVO_LOG_DIR. In mix
    // 2 only the data folder is set; the form without a kind uses it, while logs fall back to the
    // per-user folder.
    for (int mix = 0; mix < 16; ++mix) {
      std::string set[4];
      for (int i = 0; i < 4; ++i) {
        if (mix & (1 << i)) {
          // The mix number in the path gives each mix folders of its own, so one made earlier
          // cannot hide a failure to create.
          set[i] = root + "/m" + std::to_string(mix) + "/" + kVars[i];
          ::setenv(kVars[i], set[i].c_str(), 1);
        } else {
          ::unsetenv(kVars[i]);
        }
      }
      const std::string& w = set[0];
      const std::string& d = set[1];
      const std::string base = w.empty() ? user : w;
      std::string tag = "mix " + std::to_string(mix);
      problems += Check(ApplicationWorkingDir(), !w.empty() ? w : !d.empty() ? d : user, tag + " no kind");
      problems += Check(ApplicationWorkingDir(ApplicationDirData), !d.empty() ? d : base + "/data", tag + " data");
      problems += Check(ApplicationWorkingDir(ApplicationDirLogs), !set[2].empty() ? set[2] : base + "/logs", tag + " logs");
      problems += Check(ApplicationWorkingDir(ApplicationDirServices), !set[3].empty() ? set[3] : base + "/services",
                        tag + " services");
      // 7 is outside the named kinds and takes no case of the switch, so the base itself is
      // expected.
      problems += Check(ApplicationWorkingDir(static_cast<ApplicationDirType>(7)), base, tag + " other kind");
    }
    for (const char* v : kVars) ::unsetenv(v);
    // An empty variable counts as unset.
    ::setenv("TULVO_WORKING_DIR", "", 1);
    problems += Check(ApplicationWorkingDir(), user, "empty working dir");
    ::setenv("APPDATA", (root + "/roaming").c_str(), 1);
    // XDG_CONFIG_HOME is still set here, which shows that APPDATA goes first.
    problems += Check(ApplicationWorkingDir(ApplicationDirLogs), root + "/roaming/Dovra/tulvo/logs", "appdata logs");
    ::unsetenv("APPDATA");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", (root + "/home").c_str(), 1);
    problems += Check(ApplicationWorkingDir(), root + "/home/.config/Dovra/tulvo", "home");
    fs::remove_all(root);
    return problems;
  });
}

TEST(ApplicationWorkingDir, AFolderThatCannotBeMadeIsAnError) {
  // No folder can be made under /proc, even by root, so the failure does not depend on who runs
  // the test.
  IN_CHILD([] {
    ::setenv("TULVO_LOG_DIR", "/proc/self/no/such/dir", 1);
    auto got = ApplicationWorkingDir(ApplicationDirLogs);
    if (got.has_value()) return std::string("made ") + *got;
    std::string want =
        "Could not create local data dir - please check that you have the correct permissions for the folder "
        "-/proc/self/no/such/dir";
    return got.error().Message() == want ? std::string() : "error " + got.error().Message();
  });
}

TEST(Startup, MakesTheWorkingFolderAndHoldsWaitersUntilReleased) {
  IN_CHILD([] {
    std::string root = TempDir();
    for (const char* v : kVars) ::unsetenv(v);
    ::setenv("TULVO_DATA_DIR", (root + "/d").c_str(), 1);
    // Relies on the fresh process: had Startup already run, it would give the earlier result and
    // ignore this variable.
    if (rt::Error e = Startup(); !e.ok()) return e.Message();
    if (DovraConfigDir() != root + "/d" || !fs::is_directory(root + "/d")) return "dir " + DovraConfigDir();
    ReleaseStartup();
    WaitStartup();  // returns at once once released
    fs::remove_all(root);
    return std::string();
  });
}

TEST(Startup, AFolderThatCannotBeMadeIsTheCallersError) {
  IN_CHILD([] {
    ::setenv("TULVO_WORKING_DIR", "/proc/self/no/such/dir", 1);
    rt::Error e = Startup();
    // After a failure the error goes to the caller and the stored folder stays empty.
    if (e.ok()) return std::string("no error");
    return DovraConfigDir().empty() ? std::string() : "dir " + DovraConfigDir();
  });
}

}  // namespace
}  // namespace tulvo::config
