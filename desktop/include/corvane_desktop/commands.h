// The command surface as desktop/commands.txt states it: every command's
// name, owning subsystem, mode, whether its body takes the application
// handle, and its arguments (camelCase key and type, in reading order).
// The table is compiled from that file when the build is configured, so the
// registry's argument readers, the test peer and the checks of the page's
// calls all read the one list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane_desktop::commands {

enum class Mode : std::uint8_t { Sync, Async };

// The argument types of the table. The optional ones take their value, null
// or a left-out key (null and a missing key both mean "not given").
enum class Type : std::uint8_t { String, Boolean, U8, U32, Index, OptionalString, OptionalBoolean, Record };

struct Param {
  std::string_view key;
  Type type;
  std::string_view record;  // a record's reader name; empty for the other types
};

struct Command {
  std::string_view name;
  int subsystem;
  Mode mode;
  bool waits;  // an async command whose body waits (frames, D-Bus, the VPN helper)
  bool app;    // its body is handed the application handle
  std::span<const Param> params;
};

namespace table {
#include "corvane_desktop/command_table.inc"
}  // namespace table

// Every command, sorted by name.
inline constexpr std::span<const Command> ALL{table::COMMANDS};

static_assert(std::ranges::is_sorted(ALL, {}, &Command::name), "desktop/commands.txt lists the commands by name");

// The command named exactly `name`, or nullptr.
constexpr const Command* find(std::string_view name) {
  const auto it = std::lower_bound(ALL.begin(), ALL.end(), name,
                                   [](const Command& c, std::string_view n) { return c.name < n; });
  return it != ALL.end() && it->name == name ? &*it : nullptr;
}

// The type's word in the table ("string", "boolean?", a record's name).
constexpr std::string_view type_word(const Param& p) {
  switch (p.type) {
    case Type::String: return "string";
    case Type::Boolean: return "boolean";
    case Type::U8: return "u8";
    case Type::U32: return "u32";
    case Type::Index: return "index";
    case Type::OptionalString: return "string?";
    case Type::OptionalBoolean: return "boolean?";
    case Type::Record: return p.record;
  }
  return "?";
}

constexpr bool optional(const Param& p) { return p.type == Type::OptionalString || p.type == Type::OptionalBoolean; }

}  // namespace corvane_desktop::commands
