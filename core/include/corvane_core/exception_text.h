// The text a panic line gives for an exception that escaped a task, a
// worker closure or a thread body.
#pragma once

#include <exception>
#include <string>

namespace corvane_core {

// what() of a std::exception, else "unknown exception".
std::string exception_text(const std::exception_ptr& error);

}  // namespace corvane_core
