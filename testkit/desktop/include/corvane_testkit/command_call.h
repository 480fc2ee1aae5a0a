// Calls a command of the command table as the page would and waits for its
// answer (at most a minute).
#pragma once

#include <memory>
#include <string>

#include "corvane_core/json.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/registry.h"

namespace corvane_testkit {

// The answer, "<declined>" when no row takes the name, "<no answer>" when
// none came within the minute.
corvane_desktop::registry::Answer invoke_command(std::string name,
                                                 corvane_core::json::Json args = corvane_core::json::Json::object(),
                                                 std::shared_ptr<corvane_desktop::app::App> app = nullptr);

// "ok <compact JSON>" or "error <text>".
std::string answer_text(const corvane_desktop::registry::Answer& answer);

}  // namespace corvane_testkit
