/*
 * Builds errors as shared, linked nodes, each with a message, an optional cause and an optional
 * payload; an error without a node means success. Matching goes by node identity and not by text,
 * which is why the well-known errors are single static objects. System errors carry their errno as
 * payload and, for two codes, a sentinel that callers can test for.
 */
#include "rt/error.h"

#include <cerrno>
#include <cstring>

namespace tulvo::rt {

// Makes a new node each time, so two errors with equal text do not match under Is.
Error Error::New(std::string message) {
  return Error(std::make_shared<Impl>(Impl{std::move(message), nullptr, std::any{}}));
}

// Wrapping success stays success. Wrapping ErrEOF() with "read header" gives "read header: EOF"
// and keeps the sentinel as cause.
Error Error::Wrap(const Error& cause, std::string_view context) {
  if (cause.ok()) return {};
  std::string msg;
  msg.reserve(context.size() + 2 + cause.Message().size());
  msg.append(context).append(": ").append(cause.Message());
  return Error(std::make_shared<Impl>(Impl{std::move(msg), cause.impl_, std::any{}}));
}

const std::string& Error::Message() const noexcept {
  // The result is a reference, so the success case needs a string that outlives the call.
  static const std::string empty;
  return impl_ ? impl_->message : empty;
}

Error Error::Unwrap() const { return impl_ ? Error(impl_->cause) : Error{}; }

bool Error::Is(const Error& target) const noexcept {
  // A success target matches only success, not the end of a cause chain.
  if (!target.impl_) return !impl_;
  for (const Impl* e = impl_.get(); e; e = e->cause.get()) {
    if (e == target.impl_.get()) return true;
  }
  return false;
}

// The function-local static is built once, on first use and thread-safely, so each call yields the
// node that Is compares.
#define TULVO_SENTINEL(name, text)     \
  const Error& name() {                \
    static const Error e = Error::New(text); \
    return e;                          \
  }
TULVO_SENTINEL(ErrEOF, "EOF")
TULVO_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
TULVO_SENTINEL(ErrCanceled, "context canceled")
TULVO_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")
TULVO_SENTINEL(ErrClosedPipe, "io: read/write on closed pipe")
TULVO_SENTINEL(ErrNotExist, "file does not exist")
TULVO_SENTINEL(ErrExist, "file already exists")
#undef TULVO_SENTINEL

namespace {
std::string StrError(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be buf.
  return std::string(strerror_r(errnum, buf, sizeof buf));
}
// Other codes give success, meaning no sentinel to match.
Error SentinelFor(int errnum) {
  if (errnum == ENOENT) return ErrNotExist();
  if (errnum == EEXIST) return ErrExist();
  return {};
}
}  // namespace

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg = fmt::format("{} {}: {}", op, path, StrError(errnum));
  return Error::WithPayload(std::move(msg), SysError{std::string(op), std::string(path), errnum}, SentinelFor(errnum));
}

Error SyscallError(std::string_view op, int errnum) {
  std::string msg = fmt::format("{}: {}", op, StrError(errnum));
  return Error::WithPayload(std::move(msg), SysError{std::string(op), {}, errnum}, SentinelFor(errnum));
}

int ErrnoOf(const Error& e) noexcept {
  const SysError* s = e.As<SysError>();
  return s ? s->err : 0;
}

bool IsNotExist(const Error& e) noexcept { return e.Is(ErrNotExist()); }
bool IsExist(const Error& e) noexcept { return e.Is(ErrExist()); }

}  // namespace tulvo::rt
