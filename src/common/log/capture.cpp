#include "common/log/capture.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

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

rt::Result<int> CaptureStdOut(std::function<ZapLogger()> logger) {
  static std::mutex mu;
  static int saved = -1;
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
  const int rd = p[0];
  // Lives as long as the process: standard output never closes.
  std::thread([rd, logger = std::move(logger)] {
    LineSplitter split([&](std::string_view line) { LogCapturedLine(logger(), line); });
    char buf[16 * 1024];
    for (;;) {
      ssize_t n = ::read(rd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      split.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    split.Finish();
    ::close(rd);
  }).detach();
  return saved;
}

}  // namespace tulvo::log
