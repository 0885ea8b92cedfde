/*
 * Picks a folder from environment variables, falling back to a per-user place, and creates it
 * before giving its path back. An empty variable counts as unset throughout. Both public forms end
 * in the same creation step, so a returned path was a folder or was just made.
 */
#include "common/config/workdir.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace tulvo::config {

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string PerUserDir() {
  std::string root = Env("APPDATA");
  if (root.empty()) {
    root = Env("XDG_CONFIG_HOME");
    if (root.empty()) {
      std::string home = Env("HOME");
      root = (fs::path(home.empty() ? "/" : home) / ".config").string();
    }
  }
  return (fs::path(root) / "Dovra" / "tulvo").string();
}

// Leaves out TULVO_DATA_DIR on purpose of the lookup order: with only that variable set to /d, the
// logs go to the per-user folder's "logs", not to /d/logs.
std::string BaseDir() {
  if (std::string w = Env("TULVO_WORKING_DIR"); !w.empty()) return w;
  return PerUserDir();
}

// Goes up until a parent exists, then creates the folders on the way back. A path that exists but
// is not a folder fails; the parent != dir test ends the climb at the root.
bool MkdirAll(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !MkdirAll(parent)) return false;
  // EEXIST covers another process making the folder between the stat and the mkdir.
  return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

rt::Result<std::string> Made(std::string dir) {
  if (!MkdirAll(dir))
    return std::unexpected(rt::Error::New(
        "Could not create local data dir - please check that you have the correct permissions for the folder -" + dir));
  return dir;
}

}  // namespace

rt::Result<std::string> ApplicationWorkingDir() {
  std::string dir = Env("TULVO_WORKING_DIR");
  if (dir.empty()) dir = Env("TULVO_DATA_DIR");
  if (dir.empty()) dir = PerUserDir();
  return Made(std::move(dir));
}

rt::Result<std::string> ApplicationWorkingDir(ApplicationDirType kind) {
  const char* var = nullptr;
  const char* sub = nullptr;
  switch (kind) {
    case ApplicationDirData:
      var = "TULVO_DATA_DIR", sub = "data";
      break;
    case ApplicationDirLogs:
      var = "TULVO_LOG_DIR", sub = "logs";
      break;
    case ApplicationDirServices:
      var = "TULVO_SERVICES_DIR", sub = "services";
      break;
  }
  std::string dir = var ? Env(var) : std::string();
  if (dir.empty()) dir = sub ? (fs::path(BaseDir()) / sub).string() : BaseDir();
  return Made(std::move(dir));
}

}  // namespace tulvo::config
