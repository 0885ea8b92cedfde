// The real agent against two real folders, for the process-level sync tests:
// a temporary home with the agent's data folder and the two synced folders,
// `tulvo-sync start --headless` in it, and views of the folders' trees.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/testutil/agent.h"
#include "tests/testutil/files.h"
#include "tests/testutil/wait.h"

namespace tulvo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;
using tulvo::testutil::ReadText;
using tulvo::testutil::WriteText;
using tulvo::testutil::WaitFor;

inline const std::string kAgent = TULVO_SYNC_EXE;

// Deletes a synced folder as a user would, again if the agent wrote into it
// meanwhile (a folder's identity file is rewritten once the other side has
// the folder); "" once it is gone, else the last error.
inline std::string RemoveTree(const fs::path& p) {
  std::error_code ec;
  WaitFor([&] {
    ec.clear();
    fs::remove_all(p, ec);
    return !ec;
  });
  return ec ? ec.message() : "";
}

inline bool IsTemporary(const fs::path& p) { return p.filename().string().rfind(".tulvo-part-", 0) == 0; }

inline std::map<std::string, std::string> Tree(const fs::path& root) { return tulvo::testutil::FolderTree(root); }

inline std::string Describe(const std::map<std::string, std::string>& tree) {
  std::string s;
  for (const auto& [k, v] : tree) s += k + (v == "/" ? "/" : " (" + std::to_string(v.size()) + " bytes)") + "\n";
  return s;
}

// A temporary home with the agent's data folder and the two synced folders.
class Home {
 public:
  Home() {
    std::string tmpl = (fs::temp_directory_path() / "e2e-sync-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
    fs::create_directories(L());
    fs::create_directories(R());
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path path() const { return path_; }
  fs::path data() const { return path_ / ".config/Dovra/tulvo-sync"; }
  fs::path config() const { return data() / "config.json"; }
  fs::path syncLog() const { return data() / "logs/sync.log"; }
  fs::path L() const { return path_ / "L"; }
  fs::path R() const { return path_ / "R"; }
  fs::path taskDir(const std::string& uuid) const { return data() / uuid; }
  // One real-time task between L and R.
  void WriteTask(const std::string& uuid, const std::string& direction) const {
    ojson task = {{"Uuid", uuid},
                  {"Label", "pair"},
                  {"LeftURI", "fs://" + L().string()},
                  {"RightURI", "fs://" + R().string()},
                  {"Direction", direction},
                  {"SelectiveRoots", nullptr},
                  {"Realtime", true},
                  {"RealtimePaused", false},
                  {"LoopInterval", ""},
                  {"HardInterval", ""}};
    fs::create_directories(data());
    std::ofstream(config()) << ojson{{"Tasks", ojson::array({task})}, {"Authorities", ojson::array()}}.dump();
  }

 private:
  fs::path path_;
};

// `tulvo-sync start --headless` with its output in a file.
class Agent {
 public:
  explicit Agent(const Home& home)
      : process_({.executable = kAgent, .home = home.path(), .output = home.path() / "agent.out"}) {
    Start();
  }
  void Start() { process_.Start(); }
  std::string Output() const { return process_.Output(); }
  bool WaitOutput(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return WaitFor([&] { return Output().find(text) != std::string::npos; }, limit);
  }
  // SIGINT and the exit code; -1 when it did not end in time.
  int Interrupt(std::chrono::milliseconds limit = 30s) { return process_.Interrupt(limit); }
  void Kill() { process_.Kill(); }
  pid_t pid() const { return process_.pid(); }

 private:
  testutil::AgentProcess process_;
};

// Relative path -> size (-1 for a folder), filtered like Tree: cheap enough
// to poll on large trees.
inline std::map<std::string, int64_t> Shape(const fs::path& root) {
  std::map<std::string, int64_t> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.filename() == ".dovra" || IsTemporary(p)) continue;
    std::error_code sec;
    out[p.lexically_relative(root).string()] = it->is_directory() ? -1 : static_cast<int64_t>(it->file_size(sec));
  }
  return out;
}

// Waits for both trees to hold `want` entries of the same paths and sizes,
// then compares their contents.
inline bool WaitEqual(const Home& home, size_t want, std::chrono::milliseconds limit = 20s) {
  if (!WaitFor(
          [&] {
            auto l = Shape(home.L());
            return l.size() == want && l == Shape(home.R());
          },
          limit)) {
    return false;
  }
  return Tree(home.L()) == Tree(home.R());
}

inline ino_t Inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace tulvo::e2e
