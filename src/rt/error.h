// Errors as values: a nullable, immutable, cheaply copied error with an
// optional wrapped cause and typed payloads. Nothing in the code base throws
// across components; functions return Error or Result<T>.
//
// Reading: an Error is read only with ok() (true: no error); it does not
// convert to bool, so "if (err)" does not compile and cannot be misread.
// A Result<T> is read with has_value() / error() as any std::expected.
// - Passing a failure up unchanged:
//     TULVO_RETURN_IF_ERROR(store.Put(key, value));
//     TULVO_ASSIGN_OR_RETURN(auto file, OpenFile(path));
//   Both work in functions that return Error and in functions that return
//   any Result<U> (the error becomes its unexpected value).
// - Adding context or acting on the failure:
//     if (rt::Error e = f(); !e.ok()) return rt::Wrapf(e, "open {}", path);
// - Dropping one on purpose: "(void)f();  // why it cannot matter", the
//   reason on the same line. Errors are never dropped silently.
// - Telling failures apart: Is() for sentinels (along the chain of causes),
//   As<P>() for typed payloads.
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

  // True when there is no error; the only way to read one (see the macros
  // below for the common "return it" reads).
  bool ok() const noexcept { return impl_ == nullptr; }

  // The full text; "" when there is no error.
  const std::string& Message() const noexcept;
  std::string String() const { return ok() ? std::string("<nil>") : Message(); }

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

namespace internal {
// What the macros below return: converts to Error or to any Result<T>, so one
// macro serves both kinds of function.
struct ErrorReturn {
  Error error;
  operator Error() && { return std::move(error); }
  template <class T>
  operator std::expected<T, Error>() && {
    return std::unexpected<Error>(std::move(error));
  }
};
}  // namespace internal

}  // namespace tulvo::rt

#define TULVO_ERROR_CONCAT_INNER_(a, b) a##b
#define TULVO_ERROR_CONCAT_(a, b) TULVO_ERROR_CONCAT_INNER_(a, b)

// Evaluates `expr` (an Error) once; when it is a failure, returns it from the
// enclosing function, which returns Error or a Result<T>. A statement.
#define TULVO_RETURN_IF_ERROR(expr)                                                \
  do {                                                                             \
    if (::tulvo::rt::Error tulvo_error_ = (expr); !tulvo_error_.ok()) {            \
      return ::tulvo::rt::internal::ErrorReturn{std::move(tulvo_error_)};          \
    }                                                                              \
  } while (false)

// Evaluates `expr` (a Result<T>) once; on a value, assigns it to `lhs` (a new
// declaration such as "auto x" or an existing variable); on a failure,
// returns the error from the enclosing function, which returns Error or a
// Result<U>. Expands to several statements, so it cannot be the body of an
// unbraced if; `lhs` must not contain a bare comma (declare such types
// before the macro).
#define TULVO_ASSIGN_OR_RETURN(lhs, expr) \
  TULVO_ASSIGN_OR_RETURN_IMPL_(TULVO_ERROR_CONCAT_(tulvo_result_, __LINE__), lhs, expr)
#define TULVO_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr)                          \
  auto result = (expr);                                                          \
  if (!result.has_value()) {                                                     \
    return ::tulvo::rt::internal::ErrorReturn{std::move(result).error()};        \
  }                                                                              \
  lhs = std::move(result).value()

namespace tulvo::rt {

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
