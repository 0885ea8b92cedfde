/*
 * Puts a fault layer around a file system. Faults holds the rules and counters behind one mutex,
 * FaultFS forwards file-system calls to an inner one, and FaultFile does the same for files opened
 * through it. Operations that can be made to fail ask Faults::Check first and go on to the inner
 * object when it answers 0; otherwise they build an error from the errno it gave. FaultFS and its
 * files share one Faults object, so a rule added later also reaches files that are already open.
 */
#include "tests/fakes/fsfault/fsfault.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/sync/endpoints/filesystem/basefs.h"
#include "rt/path.h"

namespace tulvo::fsfault {

namespace {

using filesystem::AcceptsFunc;
using filesystem::File;
using filesystem::FileInfo;
using filesystem::FileSystem;

// The name as a rule writes it: relative, cleaned, "" for the base.
std::string Key(std::string_view name) {
  // The added slash roots the name, so the base comes out as "/" and substr(1) can drop exactly
  // one character: "docs" becomes "/docs" and then "docs".
  std::string c = rt::path::Clean("/" + std::string(name));
  return c == "/" ? std::string() : c.substr(1);
}

// Matches whole path elements: rule "docs" covers "docs" and "docs/a", but not "docs2", because
// the character after the prefix must be a slash. An empty rule covers every key.
bool Covers(const std::string& rule, const std::string& key) {
  return rule.empty() || key == rule || (key.size() > rule.size() && key.starts_with(rule) && key[rule.size()] == '/');
}

class FaultFile final : public File {
 public:
  // The key is fixed at open time, so a later rename of the file does not change which rules match
  // its reads and writes.
  FaultFile(std::shared_ptr<File> inner, std::string key, std::shared_ptr<Faults> faults)
      : inner_(std::move(inner)), key_(std::move(key)), faults_(std::move(faults)) {}
  rt::IOResult Read(std::span<char> p) override {
    if (int e = faults_->Check("Read", key_)) return {0, rt::PathError("read", inner_->Name(), e)};
    return inner_->Read(p);
  }
  rt::IOResult Write(std::span<const char> p) override {
    if (int e = faults_->Check("Write", key_)) return {0, rt::PathError("write", inner_->Name(), e)};
    return inner_->Write(p);
  }
  rt::Error Close() override {
    // The inner file is closed whatever Check says, so an injected fault leaks no descriptor. When
    // both fail, the injected error wins over the real one.
    int e = faults_->Check("Close", key_);
    rt::Error err = inner_->Close();
    if (e) return rt::PathError("close", inner_->Name(), e);
    return err;
  }
  const std::string& Name() const override { return inner_->Name(); }
  bool SameFileAs(const std::string& path) const override { return inner_->SameFileAs(path); }
  // Forwarded without Check: a "Stat" rule acts on FaultFS::Stat, not on the Stat of an open file,
  // and this call is not counted.
  rt::Result<FileInfo> Stat() const override { return inner_->Stat(); }

 private:
  std::shared_ptr<File> inner_;
  std::string key_;
  std::shared_ptr<Faults> faults_;
};

class FaultFS final : public FileSystem {
 public:
  FaultFS(std::shared_ptr<FileSystem> inner, std::shared_ptr<Faults> faults) : inner_(std::move(inner)), faults_(std::move(faults)) {}

  const std::string& Base() const override { return inner_->Base(); }
  rt::Result<std::string> RealPath(std::string_view name) const override { return inner_->RealPath(name); }

  rt::Result<FileInfo> Stat(std::string_view name) const override {
    if (int e = faults_->Check("Stat", Key(name))) return rt::Unexpected(rt::PathError("stat", Shown(name), e));
    return inner_->Stat(name);
  }
  rt::Result<FileInfo> Lstat(std::string_view name) const override {
    if (int e = faults_->Check("Lstat", Key(name))) return rt::Unexpected(rt::PathError("lstat", Shown(name), e));
    return inner_->Lstat(name);
  }
  rt::Result<std::shared_ptr<File>> OpenFile(std::string_view name, int flags, mode_t perm) const override {
    // One writing or creating bit is enough, so O_RDONLY | O_CREAT counts as "OpenWrite". Plain
    // O_RDONLY counts as "OpenRead".
    const bool changes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND)) != 0;
    if (int e = faults_->Check(changes ? "OpenWrite" : "OpenRead", Key(name))) return rt::Unexpected(rt::PathError("open", Shown(name), e));
    auto f = inner_->OpenFile(name, flags, perm);
    // A real open failure passes through unchanged, and there is then no file to wrap.
    if (!f) return f;
    return std::shared_ptr<File>(std::make_shared<FaultFile>(std::move(*f), Key(name), faults_));
  }
  rt::Error MkdirAll(std::string_view name, mode_t perm) const override {
    if (int e = faults_->Check("MkdirAll", Key(name))) return rt::PathError("mkdir", Shown(name), e);
    return inner_->MkdirAll(name, perm);
  }
  rt::Error Remove(std::string_view name) const override {
    if (int e = faults_->Check("Remove", Key(name))) return rt::PathError("remove", Shown(name), e);
    return inner_->Remove(name);
  }
  rt::Error RemoveAll(std::string_view name) const override {
    if (int e = faults_->Check("RemoveAll", Key(name))) return rt::PathError("unlinkat", Shown(name), e);
    return inner_->RemoveAll(name);
  }
  rt::Error Rename(std::string_view oldName, std::string_view newName) const override {
    // Both names go into a single Check, so a rename counts once, and a rule covering both names
    // counts down once.
    if (int e = faults_->Check("Rename", Key(oldName), Key(newName))) return RenameError(oldName, newName, e);
    return inner_->Rename(oldName, newName);
  }
  rt::Result<bool> RenameIfUnchanged(std::string_view oldName, std::string_view newName, bool absentOk,
                                     const AcceptsFunc& accepts) const override {
    // Shares the name "Rename" with the plain call, so one rule and one counter serve both.
    if (int e = faults_->Check("Rename", Key(oldName), Key(newName))) return rt::Unexpected(RenameError(oldName, newName, e));
    return inner_->RenameIfUnchanged(oldName, newName, absentOk, accepts);
  }
  rt::Result<bool> RemoveIfUnchanged(std::string_view name, std::string_view tmpName, const AcceptsFunc& accepts) const override {
    // Rules are matched against name alone; tmpName is just handed on.
    if (int e = faults_->Check("RemoveIfUnchanged", Key(name))) return rt::Unexpected(rt::PathError("remove", Shown(name), e));
    return inner_->RemoveIfUnchanged(name, tmpName, accepts);
  }
  rt::Result<std::vector<FileInfo>> ReadDir(std::string_view name) const override {
    if (int e = faults_->Check("ReadDir", Key(name))) return rt::Unexpected(rt::PathError("open", Shown(name), e));
    return inner_->ReadDir(name);
  }

 private:
  // Gives the full path for error texts. It asks the inner layer directly, so it neither counts as
  // a call nor triggers a fault, and it falls back to the given name when the path cannot be
  // resolved.
  std::string Shown(std::string_view name) const {
    auto real = inner_->RealPath(name);
    return real ? *real : std::string(name);
  }
  // The form of the real layer's rename errors.
  rt::Error RenameError(std::string_view oldName, std::string_view newName, int e) const {
    // The payload carries the errno with the old name. ErrNotExist is added for ENOENT alone;
    // other errnos get an empty error in that place.
    return rt::Error::WithPayload(fmt::format("rename {} {}: {}", Shown(oldName), Shown(newName), std::strerror(e)),
                                  rt::SysError{"rename", Shown(oldName), e}, e == ENOENT ? rt::ErrNotExist() : rt::Error{});
  }
  std::shared_ptr<FileSystem> inner_;
  std::shared_ptr<Faults> faults_;
};

}  // namespace

void Faults::FailNth(const std::string& op, int n, int errnum, const std::string& path) {
  std::lock_guard l(mu_);
  // An n below 1 is taken as 1, the next matching call. The path goes through Key so that it
  // compares equal to the names of calls.
  rules_.push_back({op, Key(path), std::max(n, 1), false, false, errnum});
}

void Faults::FailFrom(const std::string& op, int n, int errnum, const std::string& path) {
  std::lock_guard l(mu_);
  rules_.push_back({op, Key(path), std::max(n, 1), false, true, errnum});
}

void Faults::FailAlways(const std::string& op, int errnum, const std::string& path) {
  std::lock_guard l(mu_);
  rules_.push_back({op, Key(path), 0, true, false, errnum});
}

void Faults::ClearFaults() {
  // Drops the rules but keeps the counts and the injected total, which run on for the life of the
  // object.
  std::lock_guard l(mu_);
  rules_.clear();
}

int64_t Faults::Count(std::string_view op) const {
  std::lock_guard l(mu_);
  for (const auto& [name, n] : counts_)
    if (name == op) return n;
  return 0;
}

int64_t Faults::Injected() const {
  std::lock_guard l(mu_);
  return injected_;
}

// Counts the call, then tries the rules in the order they were added. Rules that match but are not
// yet due count down on the way; the first one due ends the search, so rules after it do not see
// this call.
int Faults::Check(std::string_view op, std::string_view name, std::string_view other) {
  std::lock_guard l(mu_);
  auto c = std::find_if(counts_.begin(), counts_.end(), [&](const auto& e) { return e.first == op; });
  if (c == counts_.end()) counts_.emplace_back(std::string(op), 1);
  else ++c->second;
  const std::string key(name), otherKey(other);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->op != op || !(Covers(it->path, key) || (!other.empty() && Covers(it->path, otherKey)))) continue;
    // Copied out first because the erase below invalidates the iterator.
    const int e = it->errnum;
    // With left at 2, the first matching call lowers it to 1 and passes, and the second lowers it
    // to 0 and fails.
    if (!it->always && --it->left > 0) continue;
    // A FailFrom rule turns into an always rule when it first fires and skips the countdown from
    // then on. A FailNth rule is removed, so it fires once.
    if (it->stays) it->always = true;
    else if (!it->always) rules_.erase(it);
    ++injected_;
    return e;
  }
  return 0;
}

std::shared_ptr<filesystem::FileSystem> Faults::Wrap(std::shared_ptr<filesystem::FileSystem> inner) {
  // shared_from_this needs this object to be owned by a shared_ptr already; otherwise it throws
  // std::bad_weak_ptr.
  return std::make_shared<FaultFS>(std::move(inner), shared_from_this());
}

filesystem::FileSystemFactory Faults::Layer() {
  // The captured pointer keeps the Faults object alive as long as the factory. Each base gets its
  // own BaseFS, but all of them share these rules and counters.
  return [self = shared_from_this()](const std::string& base) { return self->Wrap(std::make_shared<filesystem::BaseFS>(base)); };
}

}  // namespace tulvo::fsfault
