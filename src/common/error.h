// Errors are values: a fallible function returns std::expected<T, std::string> with one human-readable
// text, or std::expected<T, IoError> where callers branch on the kind of an I/O failure.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tessary {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  Interrupted,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  BrokenPipe,
  TimedOut,
  Unsupported,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int err = 0;       // errno, or 0 when the error did not come from the system
  std::string text;  // "{strerror} (os error {n})" for system errors

  [[nodiscard]] static IoError from_errno(int err);
  [[nodiscard]] static IoError last();  // from the current errno
  [[nodiscard]] static IoError custom(IoErrorKind kind, std::string text);

  [[nodiscard]] bool not_found() const { return kind == IoErrorKind::NotFound; }
  [[nodiscard]] bool permission_denied() const { return kind == IoErrorKind::PermissionDenied; }
};

template <typename T>
using IoResult = std::expected<T, IoError>;

using IoStatus = std::expected<void, IoError>;

// "{strerror} (os error {n})", the text of an operating-system error.
[[nodiscard]] std::string os_error_text(int err);

// The system's message for an errno, without the number ("Permission denied").
[[nodiscard]] std::string strerror_text(int err);

[[nodiscard]] IoErrorKind io_error_kind(int err);

[[nodiscard]] inline std::unexpected<std::string> fail_text(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace tessary

// Propagates the error of an expected-returning expression; evaluates to its value otherwise.
#define TRY(expr)                                                     \
  __extension__({                                                     \
    auto&& tessary_try_result_ = (expr);                              \
    if (!tessary_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(tessary_try_result_).error()); \
    std::move(tessary_try_result_).value();                           \
  })

// Like TRY for expected<void, E>.
#define TRY_VOID(expr)                                                \
  do {                                                                \
    auto&& tessary_try_result_ = (expr);                              \
    if (!tessary_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(tessary_try_result_).error()); \
  } while (0)
