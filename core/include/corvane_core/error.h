// Error values shared by the file and socket layers.
#pragma once

#include <string>
#include <system_error>

namespace corvane_core {

// The kind callers branch on. `NotFound` is the one most code cares about: a
// missing value is normal, every other failure is a real problem.
enum class ErrorKind {
  NotFound,
  PermissionDenied,
  InvalidData,   // content is not what the reader expects (e.g. not UTF-8)
  InvalidInput,  // the caller's argument was refused (e.g. a bad key)
  Other,
};

// Either a wrapped operating-system error (kind derived from errno) or a
// message of our own with the kind it was given.
struct IoError {
  ErrorKind kind = ErrorKind::Other;
  std::error_code code;  // empty for errors of our own
  std::string message;

  static IoError from_errno(int err, std::string_view context = {});
  static IoError from_code(std::error_code ec, std::string_view context = {});
  // A message of our own with the kind callers branch on.
  static IoError of_kind(ErrorKind kind, std::string message);
  static IoError invalid_input(std::string message);
  static IoError invalid_data(std::string message);

  bool not_found() const noexcept { return kind == ErrorKind::NotFound; }
  // The text shown in logs and errors: the message, then the system's words.
  std::string to_string() const;
};

ErrorKind error_kind_of(std::error_code ec) noexcept;

}  // namespace corvane_core
