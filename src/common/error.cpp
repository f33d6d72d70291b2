/*
 * Turns errno values into IoError records and readable texts. from_errno joins kind, number and
 * text; last passes it the current errno, so call it before anything else can overwrite errno.
 */
#include "common/error.h"

#include <fmt/format.h>

#include <cstring>

namespace tessary {

// The English description, whatever the locale says (strerror follows LC_MESSAGES).
std::string strerror_text(int err) {
  // The description is null for a number the C library does not know, hence the numbered fallback.
  if (const char* desc = strerrordesc_np(err)) return desc;
  return fmt::format("Unknown error {}", err);
}

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", strerror_text(err), err);
}

IoErrorKind io_error_kind(int err) {
  // Unlisted numbers become Other, but from_errno still keeps them: ENOSPC gives kind Other with
  // err set to ENOSPC.
  switch (err) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EINTR:
      return IoErrorKind::Interrupted;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case ENOTSUP:
      return IoErrorKind::Unsupported;
    default:
      return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int err) {
  return IoError{io_error_kind(err), err, os_error_text(err)};
}

IoError IoError::last() {
  return from_errno(errno);
}

IoError IoError::custom(IoErrorKind kind, std::string text) {
  return IoError{kind, 0, std::move(text)};
}

}  // namespace tessary
