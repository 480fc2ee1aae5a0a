/*
 * Builds IoError values and sorts system error codes into the few kinds callers can branch on. The
 * factories set the kind and a message; those given an errno or error_code also keep the code,
 * which to_string appends.
 */
#include "corvane_core/error.h"

#include <cerrno>

namespace corvane_core {

ErrorKind error_kind_of(std::error_code ec) noexcept {
  // Numbers are errno values only in these two categories; the same number elsewhere could mean
  // another error.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    return ErrorKind::Other;
  }
  switch (ec.value()) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EILSEQ:
      return ErrorKind::InvalidData;
    case EINVAL:
      return ErrorKind::InvalidInput;
    default:
      return ErrorKind::Other;
  }
}

IoError IoError::from_errno(int err, std::string_view context) {
  return from_code(std::error_code(err, std::generic_category()), context);
}

IoError IoError::from_code(std::error_code ec, std::string_view context) {
  IoError e;
  e.kind = error_kind_of(ec);
  e.code = ec;
  e.message = std::string(context);
  return e;
}

IoError IoError::of_kind(ErrorKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

IoError IoError::invalid_input(std::string message) { return of_kind(ErrorKind::InvalidInput, std::move(message)); }

IoError IoError::invalid_data(std::string message) { return of_kind(ErrorKind::InvalidData, std::move(message)); }

std::string IoError::to_string() const {
  // A zero code counts as none, so errors from of_kind print just their message.
  if (!code) return message;
  if (message.empty()) return code.message();
  return message + ": " + code.message();
}

}  // namespace corvane_core
