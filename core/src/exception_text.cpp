/*
 * Turns a held exception into text by rethrowing it inside a try block; the pointer must not be
 * null.
 */
#include "corvane_core/exception_text.h"

namespace corvane_core {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace corvane_core
