#include "common/log/capture.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace tulvo::log {

namespace {

// Reads a token up to (not including) `stop`; false when `stop` never comes
// or the token is empty and must not be.
bool Until(std::string_view& s, char stop, std::string& out, bool allowEmpty) {
  size_t i = s.find(stop);
  if (i == std::string_view::npos || (i == 0 && !allowEmpty)) return false;
  out.assign(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

bool Lit(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

}  // namespace

std::optional<CombinedLogLine> MatchCombined(std::string_view s) {
  // Every part ends at the first occurrence of what may not appear in it, so
  // the line is matched in one pass without backtracking (long lines stay
  // cheap). The referrer is the exception: it has no blanks but may hold
  // quotes, so it ends at the quote before the first blank.
  CombinedLogLine l;
  if (!Until(s, ' ', l.remote_addr, false) || !Lit(s, " ")) return std::nullopt;
  if (!Until(s, ' ', l.user, false) || !Lit(s, " ")) return std::nullopt;
  if (!Until(s, ' ', l.other, false) || !Lit(s, " [")) return std::nullopt;
  if (!Until(s, ']', l.time_local, false) || !Lit(s, "] \"")) return std::nullopt;
  if (!Until(s, '"', l.request, false) || !Lit(s, "\" ")) return std::nullopt;
  if (!Until(s, ' ', l.code, false) || !Lit(s, " ")) return std::nullopt;
  if (!Until(s, ' ', l.size, false) || !Lit(s, " \"")) return std::nullopt;
  size_t blank = s.find(' ');
  if (blank == std::string_view::npos || blank == 0 || s[blank - 1] != '"') return std::nullopt;
  l.referrer.assign(s.substr(0, blank - 1));
  s.remove_prefix(blank);
  if (!Lit(s, " \"")) return std::nullopt;
  if (!Until(s, '"', l.user_agent, false) || s != "\"") return std::nullopt;
  return l;
}

void LogCapturedLine(const ZapLogger& logger, std::string_view line) {
  auto m = MatchCombined(line);
  if (!m) {
    logger.Info(line);
    return;
  }
  ZapLogger rest = logger.Named("dovra.gateway.rest");
  if (!rest.Enabled(Level::Debug)) return;
  rest.Debug("Rest Api Call", String("remote_addr", m->remote_addr), String("request", m->request),
             String("code", m->code), String("size", m->size), String("referrer", m->referrer),
             String("user_agent", m->user_agent));
}

void LineSplitter::Emit(std::string_view line) { onLine_(line); }

void LineSplitter::CutLong() {
  while (pending_.size() > maxLine_) {
    size_t cut = maxLine_;
    // Back off to the start of a UTF-8 sequence.
    for (int back = 0; back < 3 && cut > 1 && (static_cast<unsigned char>(pending_[cut]) & 0xC0) == 0x80; ++back) --cut;
    Emit(std::string_view(pending_).substr(0, cut));
    pending_.erase(0, cut);
  }
}

void LineSplitter::Feed(std::string_view data) {
  while (!data.empty()) {
    const size_t nl = data.find('\n');
    const bool complete = nl != std::string_view::npos;
    pending_.append(data.substr(0, nl));
    data = complete ? data.substr(nl + 1) : std::string_view();
    if (complete && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    CutLong();
    if (complete) {
      Emit(pending_);
      pending_.clear();
    }
  }
}

void LineSplitter::Finish() {
  if (pending_.empty()) return;
  if (pending_.back() == '\r') pending_.pop_back();
  CutLong();
  Emit(pending_);
  pending_.clear();
}

namespace {

// Reads the pipe that standard output became and logs its lines. The pipe's
// writing end is inherited by every child started meanwhile, so its end of
// file may never come: the owner's stop (an eventfd beside the pipe in the
// poll) ends the reader instead, after what the pipe already holds.
class StdOutReader {
 public:
  StdOutReader(int rd, int orig, std::function<ZapLogger()> logger)
      : rd_(rd), orig_(orig), stop_(::eventfd(0, EFD_CLOEXEC)), logger_(std::move(logger)), thread_([this] { Read(); }) {}
  ~StdOutReader() {
    // What is written from now on goes where standard output went before,
    // not into a pipe nobody reads.
    (void)::dup2(orig_, 1);  // on failure the writes that follow fail, which is all that is left to do
    stopping_ = true;
    if (stop_ >= 0) {
      const uint64_t one = 1;
      (void)!::write(stop_, &one, sizeof(one));  // an eventfd write of 1 cannot fail short of an overflow
    }
    if (thread_.joinable()) thread_.join();
    if (stop_ >= 0) ::close(stop_);
    ::close(rd_);
  }
  StdOutReader(const StdOutReader&) = delete;
  StdOutReader& operator=(const StdOutReader&) = delete;

 private:
  void Read() {
    LineSplitter split([&](std::string_view line) { LogCapturedLine(logger_(), line); });
    char buf[16 * 1024];
    bool stopping = false;
    for (;;) {
      pollfd fds[2] = {{rd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // Without an eventfd (none could be made) the flag is looked at every second.
      // Once stopping, only what the pipe still holds is read.
      const int r = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : stop_ >= 0 ? -1 : 1000);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) break;
      if (r == 0 && stopping) break;  // the pipe is drained
      if (fds[1].revents != 0 || stopping_) stopping = true;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(rd_, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      split.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    split.Finish();
  }

  const int rd_;
  const int orig_;
  const int stop_;
  std::atomic<bool> stopping_{false};
  const std::function<ZapLogger()> logger_;
  std::jthread thread_;  // last: started once the rest is in place
};

}  // namespace

rt::Result<int> CaptureStdOut(std::function<ZapLogger()> logger) {
  static std::mutex mu;
  static int saved = -1;
  // Stopped and joined when the process ends normally (static destruction).
  static std::unique_ptr<StdOutReader> reader;
  std::lock_guard<std::mutex> l(mu);
  if (saved >= 0) return saved;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return rt::Unexpected(rt::SyscallError("pipe", errno));
  int orig = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (orig < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return rt::Unexpected(rt::SyscallError("dup", e));
  }
  if (::dup2(p[1], 1) < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    ::close(orig);
    return rt::Unexpected(rt::SyscallError("dup2", e));
  }
  ::close(p[1]);
  saved = orig;
  reader = std::make_unique<StdOutReader>(p[0], orig, std::move(logger));
  return saved;
}

}  // namespace tulvo::log
