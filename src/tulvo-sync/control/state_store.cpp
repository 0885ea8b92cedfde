/*
 * Keeps the sync state of one task in memory, publishes it as process statuses arrive, and can
 * mirror the task status to a small file for the next start. Updates change the state under one
 * mutex and return a copy; a status change also calls a hook, which the file variant uses to queue
 * the value for its writer thread. That queue has a mutex of its own, taken after the state's, so
 * file writes never hold up an update. A separate pacer thins out statuses by holding the newest
 * one per endpoint until an interval has passed.
 */
#include "tulvo-sync/control/state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "platform/datadir.h"
#include "rt/url.h"
#include "tulvo-sync/control/commands.h"

namespace tulvo::agent::control {

namespace {

// scheme://host/path of a URI, without user, query and fragment.
std::optional<std::string> reducedURI(const std::string& uri) {
  auto u = rt::url::Parse(uri);
  if (!u) return std::nullopt;
  return u->Scheme + "://" + u->Host + u->Path;
}

}  // namespace

// A URI that does not parse matches nothing, not even an identical string.
bool compareURI(const std::string& a, const std::string& b) {
  auto ua = rt::url::Parse(a);
  auto ub = rt::url::Parse(b);
  if (!ua || !ub) return false;
  return ua->Scheme == ub->Scheme && ua->Host == ub->Host && ua->Path == ub->Path;
}

// Reads a decimal status: "+3" with a line break gives 3, while empty text, "3x" or a number too
// large for int gives Idle. The value is not checked against the known statuses.
model::TaskStatus ParseStateFile(std::string_view text) {
  auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
  while (!text.empty() && isBreak(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBreak(text.back())) text.remove_suffix(1);
  // from_chars accepts a minus sign but no plus, so the plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return model::TaskStatusIdle;
  return static_cast<model::TaskStatus>(v);
}

// ---- MemoryStateStore ----------------------------------------------------------

MemoryStateStore::MemoryStateStore(const config::Task& task, PubSub& bus) : config_(task), bus_(bus) {
  state_.UUID = task.Uuid;
  state_.Config = task;
  state_.Status = task.RealtimePaused ? model::TaskStatusPaused : model::TaskStatusIdle;
  // Both sides are filled from the start, because later methods dereference them without a check.
  state_.LeftInfo = common::EndpointInfo{};
  state_.RightInfo = common::EndpointInfo{};
}

std::shared_ptr<MemoryStateStore> NewMemoryStateStore(const config::Task& task, PubSub& bus) {
  return std::make_shared<MemoryStateStore>(task, bus);
}

// The hook runs with mu_ held, so it must be quick and must not call back into this store.
void MemoryStateStore::OnStatusChange(std::function<void(model::TaskStatus)> fn) {
  std::lock_guard l(mu_);
  onStatusChange_ = std::move(fn);
}

// Needs mu_ held. The hook fires only on a real change, and before the new value is stored.
void MemoryStateStore::setStatus(model::TaskStatus s) {
  if (s != state_.Status && onStatusChange_) onStatusChange_(s);
  state_.Status = s;
}

// Needs mu_ held, also while the result is used, since it points into state_. The endpoint's URI
// must already be in reduced form; the left side wins if both match, and null makes the callers
// skip the update.
common::EndpointInfo* MemoryStateStore::internalInfoFromEndpointInfo(const model::EndpointInfo& endpoint) {
  if (auto left = reducedURI(config_.LeftURI); left && *left == endpoint.URI) return &*state_.LeftInfo;
  if (auto right = reducedURI(config_.RightURI); right && *right == endpoint.URI) return &*state_.RightInfo;
  return nullptr;
}

bool MemoryStateStore::BothConnected() {
  std::lock_guard l(mu_);
  return state_.LeftInfo->Connected && state_.RightInfo->Connected;
}

common::SyncState MemoryStateStore::LastState() {
  std::lock_guard l(mu_);
  return state_;
}

void MemoryStateStore::TouchLastOpsTime(std::optional<rt::Time> t) {
  std::lock_guard l(mu_);
  state_.LastOpsTime = t ? *t : rt::Now();
}

common::SyncState MemoryStateStore::UpdateSyncStatus(model::TaskStatus status) {
  std::lock_guard l(mu_);
  setStatus(status);
  return state_;
}

common::SyncState MemoryStateStore::UpdateProcessStatus(const model::Status& status, std::optional<model::TaskStatus> taskStatus) {
  std::lock_guard l(mu_);
  state_.LastSyncTime = rt::Now();
  const std::string& uri = status.EndpointURI();
  // Statuses come by the thousand from the same few endpoints: the side of
  // the last URI is kept instead of parsing three URIs each time.
  if (uri != lastStatusURI_) {
    lastStatusURI_ = uri;
    // 1 is left, 2 is right and 0 is neither. An empty URI is 0 without any parsing.
    lastStatusSide_ = uri.empty() ? 0 : compareURI(config_.LeftURI, uri) ? 1 : compareURI(config_.RightURI, uri) ? 2 : 0;
  }
  if (lastStatusSide_ == 1) {
    state_.LeftProcessStatus = status;
  } else if (lastStatusSide_ == 2) {
    state_.RightProcessStatus = status;
  } else {
    state_.LastProcessStatus = status;
  }
  // Applied before the copy is made, so the published state carries the new task status along with
  // the process status.
  if (taskStatus) setStatus(*taskStatus);
  common::SyncState copy = state_;
  // Published under the lock, so that one task's states keep their order.
  bus_.Publish(copy, TopicState);
  return copy;
}

common::SyncState MemoryStateStore::UpdateConnection(bool connected, const model::EndpointInfo& endpoint) {
  std::lock_guard l(mu_);
  if (auto* info = internalInfoFromEndpointInfo(endpoint)) {
    info->Connected = connected;
    // A disconnect leaves the time alone, so it still tells when the endpoint last connected.
    if (connected) info->LastConnection = rt::Now();
  }
  return state_;
}

common::SyncState MemoryStateStore::UpdateWatcherActivity(bool active, const model::EndpointInfo& endpoint) {
  std::lock_guard l(mu_);
  if (auto* info = internalInfoFromEndpointInfo(endpoint)) info->WatcherActive = active;
  return state_;
}

common::SyncState MemoryStateStore::UpdateEndpointStats(const std::shared_ptr<const model::EndpointRootStat>& stats,
                                                        const model::EndpointInfo& endpoint) {
  std::lock_guard l(mu_);
  if (auto* info = internalInfoFromEndpointInfo(endpoint)) {
    // Null stats clear the earlier ones instead of keeping them.
    info->Stats = stats ? std::optional<model::EndpointRootStat>(*stats) : std::nullopt;
  }
  return state_;
}

// ---- StatusPacer ----------------------------------------------------------------

std::vector<model::Status> StatusPacer::Add(const model::Status& status, rt::SteadyTime now) {
  std::vector<model::Status> out;
  // Without a positive interval nothing is paced or held.
  if (interval_ <= rt::Duration::zero()) {
    out.push_back(status);
    return out;
  }
  // Errors, the first status and anything after the interval go out at once, behind those held so
  // far. With 100 ms and one endpoint sending at 0, 30 and 60 ms, the first goes out, the second
  // is held, the third replaces it and Due releases that one at 100 ms.
  if (status.IsError() || !next_ || now >= *next_) {
    out = std::exchange(held_, {});
    out.push_back(status);
    next_ = now + interval_;
    return out;
  }
  auto same = std::find_if(held_.begin(), held_.end(), [&](const model::Status& h) { return h.EndpointURI() == status.EndpointURI(); });
  if (same != held_.end()) {
    // The newer one takes the place of the older, after the others held since.
    held_.erase(same);
  }
  held_.push_back(status);
  return out;
}

// flush hands out the held statuses before their time, and the interval starts anew from now
// either way.
std::vector<model::Status> StatusPacer::Due(rt::SteadyTime now, bool flush) {
  if (held_.empty() || (!flush && next_ && now < *next_)) return {};
  next_ = now + interval_;
  return std::exchange(held_, {});
}

// No value means nothing is held, so there is no need to wake up; zero means Due would return
// something now.
std::optional<rt::Duration> StatusPacer::Wait(rt::SteadyTime now) const {
  if (held_.empty()) return std::nullopt;
  if (!next_ || now >= *next_) return rt::Duration::zero();
  return std::chrono::duration_cast<rt::Duration>(*next_ - now);
}

// ---- FileStateStore --------------------------------------------------------------

namespace {

model::TaskStatus readLastState(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return model::TaskStatusIdle;
  return ParseStateFile(*text);
}

}  // namespace

// The old status is read in the initialiser list, before the writer can overwrite it. If the
// folder or file cannot be made, the error is kept and the store works in memory only, with
// neither hook nor writer thread.
FileStateStore::FileStateStore(const config::Task& task, const std::string& folder, PubSub& bus)
    : MemoryStateStore(task, bus), PreviousState(readLastState(folder + "/state")), filePath_(folder + "/state") {
  // A task created while the agent runs has no folder yet; making it here
  // lets its status reach the file from the first change on.
  if (auto err = platform::MakeDirAll(folder, 0755); !err.ok()) {
    fileError_ = err;
    return;
  }
  // Opened without truncation, so the old status stays in the file until a new one is written.
  fd_ = ::open(filePath_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  if (fd_ < 0) {
    fileError_ = rt::PathError("open", filePath_, errno);
    return;
  }
  OnStatusChange([this](model::TaskStatus s) { queue(s); });
  writer_ = std::thread([this] { listenToState(); });
}

// The join lets the writer finish the queue while the members it uses still exist.
FileStateStore::~FileStateStore() {
  Close();
  if (writer_.joinable()) writer_.join();
}

std::shared_ptr<FileStateStore> NewFileStateStore(const config::Task& task, const std::string& folder, PubSub& bus) {
  return std::make_shared<FileStateStore>(task, folder, bus);
}

void FileStateStore::queue(model::TaskStatus s) {
  std::lock_guard l(qmu_);
  // Once closing has begun, later changes stay in memory and no longer reach the file.
  if (done_ || fileClosed_) return;
  fileState_.push_back(s);
  qcv_.notify_all();
}

void FileStateStore::listenToState() {
  std::unique_lock l(qmu_);
  for (;;) {
    qcv_.wait(l, [&] { return done_ || !fileState_.empty(); });
    // What was queued before Close still goes to the file, so that it ends
    // with the last status of this run.
    if (fileState_.empty()) break;
    // Statuses queued together are written as the last of them: the ones
    // before it would be overwritten at once.
    model::TaskStatus s = fileState_.back();
    fileState_.clear();
    // Set before the lock is released; otherwise WaitWritten would take the emptied queue for a
    // finished write.
    writing_ = true;
    l.unlock();
    // Writing "2" over "10" at offset 0 leaves "20" until the file is cut to one byte.
    std::string digits = std::to_string(static_cast<int>(s));
    // Write errors are ignored: the file is a hint for the next start.
    bool ok = ::pwrite(fd_, digits.data(), digits.size(), 0) == static_cast<ssize_t>(digits.size());
    // Nothing of an older, longer content may stay behind the digits.
    if (ok) ok = ::ftruncate(fd_, static_cast<off_t>(digits.size())) == 0;
    // Makes the data reach the disk before writing_ is cleared, so a return from WaitWritten
    // covers this step too.
    if (ok) ok = ::fdatasync(fd_) == 0;
    l.lock();
    writing_ = false;
    qcv_.notify_all();
  }
  ::close(fd_);
  fd_ = -1;
  fileClosed_ = true;
  qcv_.notify_all();
}

// Only signals the writer and returns; the destructor does the waiting.
void FileStateStore::Close() {
  std::lock_guard l(qmu_);
  done_ = true;
  qcv_.notify_all();
}

void FileStateStore::WaitWritten() {
  std::unique_lock l(qmu_);
  // Without a writer thread nothing would ever set the flags waited for below.
  if (!writer_.joinable()) return;
  qcv_.wait(l, [&] { return fileClosed_ || (fileState_.empty() && !writing_); });
}

}  // namespace tulvo::agent::control
