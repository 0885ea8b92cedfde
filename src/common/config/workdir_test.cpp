#include "common/config/workdir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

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

std::string TempDir() {
  std::string t = (fs::temp_directory_path() / "tulvo-cfg-XXXXXX").string();
  return ::mkdtemp(t.data()) ? t : "";
}

TEST(ApplicationWorkingDir, FoldersByKindAndEnvironment) {
  IN_CHILD([] {
    std::string root = TempDir();
    std::string problems;
    ::umask(022);
    for (const char* v : {"TULVO_LOG_DIR", "TULVO_WORKING_DIR", "TULVO_DATA_DIR", "TULVO_SERVICES_DIR"}) ::unsetenv(v);
    ::setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
    struct Case {
      ApplicationDirType kind;
      std::string want;
    };
    auto check = [&](const std::vector<Case>& cases) {
      for (const auto& c : cases) {
        std::string got = ApplicationWorkingDir(c.kind);
        struct stat st;
        if (got != c.want) problems += "got " + got + " want " + c.want + "; ";
        if (::stat(got.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 0777) != 0755)
          problems += "not a 0755 folder: " + got + "; ";
      }
    };
    check({{ApplicationDirData, root + "/xdg/Dovra/tulvo"},
           {ApplicationDirLogs, root + "/xdg/Dovra/tulvo/logs"},
           {ApplicationDirServices, root + "/xdg/Dovra/tulvo/services"}});
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", (root + "/home").c_str(), 1);
    check({{ApplicationDirData, root + "/home/.config/Dovra/tulvo"}});
    ::setenv("TULVO_WORKING_DIR", (root + "/work").c_str(), 1);
    check({{ApplicationDirData, root + "/work"}, {ApplicationDirLogs, root + "/work/logs"}});
    ::setenv("TULVO_LOG_DIR", (root + "/logs-here").c_str(), 1);
    ::setenv("TULVO_DATA_DIR", (root + "/data-here").c_str(), 1);
    ::setenv("TULVO_SERVICES_DIR", (root + "/svc-here").c_str(), 1);
    check({{ApplicationDirLogs, root + "/logs-here"},
           {ApplicationDirData, root + "/data-here"},
           {ApplicationDirServices, root + "/svc-here"}});
    fs::remove_all(root);
    return problems;
  });
}

TEST(ApplicationWorkingDir, FatalWhenTheFolderCannotBeMade) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("TULVO_LOG_DIR", "/proc/self/no/such/dir", 1);
        ApplicationWorkingDir(ApplicationDirLogs);
      },
      ::testing::ExitedWithCode(1),
      "Could not create local data dir - please check that you have the correct permissions for the folder - "
      "/proc/self/no/such/dir");
}

}  // namespace
}  // namespace tulvo::config
