// The program's own message dialogs, shown without a nested main loop: the
// answer comes through a callback on the main loop.
#pragma once

#include <functional>
#include <string>

namespace corvane_platform_linux::dialogs {

struct Confirmation {
  std::string title;
  std::string message;
  std::string cancel_label = "Cancel";  // the default button, also Escape and closing ("_" marks a mnemonic)
  std::string accept_label;
};

// Shows a warning dialog with the two buttons; `answer` runs once on the
// main loop: true for the accept button, false for anything else. A dialog
// that close_all() ends drops `answer` unrun. Main thread.
void confirm(const Confirmation& confirmation, std::move_only_function<void(bool accepted)> answer);

// Shows an information dialog with one OK button; `done` runs once on the
// main loop when it is answered or closed. A dialog that close_all() ends
// drops `done` unrun. Main thread.
void inform(const std::string& title, const std::string& message, std::move_only_function<void()> done);

// Destroys every dialog still open (the program's end). Main thread.
void close_all();

}  // namespace corvane_platform_linux::dialogs
