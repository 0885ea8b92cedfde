#include "common/config/workdir.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "common/log/log.h"

namespace tulvo::config {

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string BaseDir() {
  if (std::string w = Env("TULVO_WORKING_DIR"); !w.empty()) return w;
  std::string cfg = Env("XDG_CONFIG_HOME");
  if (cfg.empty()) {
    std::string home = Env("HOME");
    cfg = (fs::path(home.empty() ? "/" : home) / ".config").string();
  }
  return (fs::path(cfg) / "Dovra" / "tulvo").string();
}

bool MkdirAll(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !MkdirAll(parent)) return false;
  return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

std::string ApplicationWorkingDir(ApplicationDirType kind) {
  std::string dir;
  switch (kind) {
    case ApplicationDirLogs:
      dir = Env("TULVO_LOG_DIR");
      if (dir.empty()) dir = (fs::path(BaseDir()) / "logs").string();
      break;
    case ApplicationDirServices:
      dir = Env("TULVO_SERVICES_DIR");
      if (dir.empty()) dir = (fs::path(BaseDir()) / "services").string();
      break;
    default:
      dir = Env("TULVO_DATA_DIR");
      if (dir.empty()) dir = BaseDir();
      break;
  }
  if (!MkdirAll(dir)) {
    log::Fatal("Could not create local data dir - please check that you have the correct permissions for the folder - " + dir);
  }
  return dir;
}

}  // namespace tulvo::config
