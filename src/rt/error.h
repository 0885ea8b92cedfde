// Errors as values: a nullable, immutable, cheaply copied error with an
// optional wrapped cause and typed payloads. Nothing in the code base throws
// across components; functions return Error or Result<T>.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tulvo::rt {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity (sentinels compare by identity).
  static Error New(std::string message);
  // "context: cause". Wrapping no error gives no error.
  static Error Wrap(const Error& cause, std::string_view context);
  // An error carrying a typed payload (found again with As<P>()).
  template <class P>
  static Error WithPayload(std::string message, P payload, Error cause = {}) {
    return Error(std::make_shared<Impl>(Impl{std::move(message), std::move(cause.impl_), std::any(std::move(payload))}));
  }

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool IsNil() const noexcept { return impl_ == nullptr; }
  // True when there is no error: the one reading new code should use.
  bool ok() const noexcept { return impl_ == nullptr; }

  // The full text; "" when there is no error.
  const std::string& Message() const noexcept;
  std::string String() const { return IsNil() ? std::string("<nil>") : Message(); }

  // The wrapped cause, or no error.
  Error Unwrap() const;
  // True when this error or one of its causes is `target` (by identity).
  bool Is(const Error& target) const noexcept;
  // The first payload of type P along the chain of causes.
  template <class P>
  const P* As() const noexcept {
    for (const Impl* e = impl_.get(); e; e = e->cause.get()) {
      if (auto* p = std::any_cast<P>(&e->payload)) return p;
    }
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// "formatted context: cause"; no error when cause is none.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

// Sentinels, with the texts peers and logs know.
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrClosedPipe();        // "io: read/write on closed pipe"
const Error& ErrNotExist();          // "file does not exist"
const Error& ErrExist();             // "file already exists"

// An operating-system error on a path: "op path: strerror(errno)".
struct SysError {
  std::string op;
  std::string path;
  int err = 0;
};
Error PathError(std::string_view op, std::string_view path, int errnum);
Error SyscallError(std::string_view op, int errnum);  // "op: strerror"
// The errno behind an error, 0 when none.
int ErrnoOf(const Error& e) noexcept;
bool IsNotExist(const Error& e) noexcept;
bool IsExist(const Error& e) noexcept;

}  // namespace tulvo::rt

template <>
struct fmt::formatter<tulvo::rt::Error> : fmt::formatter<std::string_view> {
  auto format(const tulvo::rt::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.String(), ctx);
  }
};
