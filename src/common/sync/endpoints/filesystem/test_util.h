// Fixtures of the local-folder endpoint tests: real temporary folders, and a
// snapshot stand-in that records what the endpoint mirrors into it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sync/endpoints/filesystem/client.h"

namespace tulvo::filesystem::testing {

// A uniquely named folder that lives as long as the object. Copying is ruled out because two
// owners would both delete the same folder.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // and holds the real name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tulvo-fs-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw for a file that cannot be removed, which
    // matters in a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Joins as plain text, which gives the absolute form that notifications carry. Unlike the
  // operator of std::filesystem::path, a rel that starts with a slash does not replace the folder.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Makes missing parent folders and replaces earlier content. The stream closes on return, so the
// caller can examine the file at once.
inline void WriteText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A file that cannot be opened gives an empty string, just as an empty file does; use Exists to
// tell them apart.
inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link whose target is gone still exists.
  return ::lstat(path.c_str(), &st) == 0;
}

inline void SetMTime(const std::string& path, int64_t sec) {
  // Access time first, modification time second, both in whole seconds.
  struct timeval tv[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
  ::utimes(path.c_str(), tv);
}

inline std::vector<std::string> ListTree(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root)) out.push_back(std::filesystem::relative(e.path(), root).string());
  // Directory iteration has no fixed order; sorting lets tests compare with a literal list.
  std::sort(out.begin(), out.end());
  return out;
}

// Stands in for the side's snapshot: answers loads from what was put in it
// and records every change it is asked for.
class RecordingTarget final : public model::PathSyncSource, public model::PathSyncTarget, public model::SessionProvider {
 public:
  model::EndpointInfo GetEndpointInfo() override { return {"record://", false, false, false, {}, {}}; }
  rt::Result<model::NodePtr> LoadNode(const rt::Context&, const std::string& path, bool) override {
    std::lock_guard<std::mutex> l(mu_);
    // The first match wins, so a second Know for the same path does not replace the earlier node.
    for (auto& n : known_)
      if (n->path() == path) return n;
    return rt::Unexpected(NotFoundError(path));
  }
  // Reports success without calling the function for a node.
  rt::Error Walk(const model::WalkNodesFunc&, const std::string&, bool) override { return {}; }
  rt::Result<std::shared_ptr<model::WatchObject>> Watch(const std::string&) override { return rt::Unexpected(rt::Error::New("no watch")); }
  rt::Error CreateNode(const rt::Context&, const model::NodePtr& node, bool updateIfExists) override {
    std::lock_guard<std::mutex> l(mu_);
    // Keeps a copy of the node as it is now. It does not go into known_, so a later LoadNode finds
    // it only if the test called Know for it.
    created_.push_back(*node);
    // With the update flag, a node at /a is logged as "create /a update".
    ops_.push_back("create " + node->path() + (updateIfExists ? " update" : ""));
    return {};
  }
  rt::Error DeleteNode(const rt::Context&, const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    ops_.push_back("delete " + path);
    return {};
  }
  rt::Error MoveNode(const rt::Context&, const std::string& from, const std::string& to) override {
    std::lock_guard<std::mutex> l(mu_);
    ops_.push_back("move " + from + " " + to);
    return {};
  }
  rt::Result<std::shared_ptr<::tree::IndexationSession>> StartSession(const rt::Context&, const model::NodePtr&, bool silent) override {
    std::lock_guard<std::mutex> l(mu_);
    ops_.push_back(silent ? "start silent" : "start");
    auto s = std::make_shared<::tree::IndexationSession>();
    // The id is the same for each session, so a test can expect the literal entries "flush
    // session-1" and "finish session-1".
    s->set_uuid("session-1");
    return s;
  }
  rt::Error FlushSession(const rt::Context&, const std::string& uuid) override {
    std::lock_guard<std::mutex> l(mu_);
    ops_.push_back("flush " + uuid);
    return {};
  }
  rt::Error FinishSession(const rt::Context&, const std::string& uuid) override {
    std::lock_guard<std::mutex> l(mu_);
    ops_.push_back("finish " + uuid);
    return {};
  }

  void Know(::tree::Node n) {
    std::lock_guard<std::mutex> l(mu_);
    known_.push_back(std::make_shared<::tree::Node>(std::move(n)));
  }
  std::vector<std::string> Ops() const {
    // Returns a copy made under the lock, so a test can look at it while other threads go on
    // recording.
    std::lock_guard<std::mutex> l(mu_);
    return ops_;
  }
  std::vector<::tree::Node> Created() const {
    std::lock_guard<std::mutex> l(mu_);
    return created_;
  }

 private:
  // Mutable because the const getters have to lock it too.
  mutable std::mutex mu_;
  std::vector<model::NodePtr> known_;
  std::vector<std::string> ops_;
  std::vector<::tree::Node> created_;
};

// EXPECT is used because ASSERT does not compile in a function that returns a value; a failed
// client is recorded as a test failure and null comes back.
inline std::shared_ptr<FSClient> MustClient(const std::string& root, model::EndpointOptions opts = {}) {
  auto c = NewFSClient(root, opts);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().String());
  return c ? *c : nullptr;
}

}  // namespace tulvo::filesystem::testing
