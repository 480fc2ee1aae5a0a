// The command registry: the one entry point from a page's call to the body
// of its command.
//
// desktop/commands.txt states every command: its name, mode, whether the
// body takes the application handle, and its arguments (commands.h). The
// table of registry_rows.cpp holds one row per command, in the same order
// (checked when it compiles): most rows bind a body, whose arguments are
// read by the keys and types of commands.txt; the rest are adapters of their
// own that read the arguments the same way. Sync rows run in place; async
// rows run as a task of the shared runtime, which owns the call until it is
// answered.
//
// Adding a command: its line in commands.txt, then its row, in name order,
// in registry_rows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/json.h"
#include "corvane_desktop/command_bridge.h"
#include "corvane_desktop/commands.h"

namespace corvane_desktop::registry {

using Json = corvane_core::json::Json;
using Answer = std::expected<Json, std::string>;

// Handles a call: true when the name is a command of the table (the call is
// answered now, or by its task); false leaves the call untouched.
bool dispatch(command_bridge::Call& call);

using Mode = commands::Mode;

// The argument readers of one call, asked in the table's order with the
// table's keys (registry_rows.cpp reads a command's arguments only through
// its line in commands.txt). The first bad key is kept ("<name>: argument
// <key>: <reason>"); later reads then do nothing and answer defaults. Extra
// keys are never looked at.
class Args {
 public:
  explicit Args(const command_bridge::Call& call) : name_(call.name), args_(call.args) {}
  Args(std::string_view name, const Json& args) : name_(name), args_(args) {}

  // The texts and records are read into the caller's object: a password
  // read here has no other copy than the call's own, which the adapter
  // wipes.
  void string(std::string_view key, std::string& out);
  bool boolean(std::string_view key);
  std::uint8_t u8(std::string_view key);
  std::uint32_t u32(std::string_view key);
  std::size_t index(std::string_view key);
  // null and a missing key alike give none.
  void optional_string(std::string_view key, std::optional<std::string>& out);
  std::optional<bool> optional_boolean(std::string_view key);
  // A record read by its own reader (read_into(const Json&, T&)).
  template <class T>
  void record(std::string_view key, T& out) {
    if (const Json* v = take(key)) {
      if (auto r = read_into(*v, out); !r) fail(key, r.error());
    }
  }

  explicit operator bool() const noexcept { return !error_; }
  // The reader's error as the call's answer.
  Answer failure() const { return std::unexpected(error_.value_or(std::string())); }
  const std::optional<std::string>& error() const noexcept { return error_; }

 private:
  // The value under `key`, or nullptr (recording "missing") once an error
  // is kept.
  const Json* take(std::string_view key);
  const Json* find(std::string_view key) const;
  void fail(std::string_view key, std::string_view reason);

  std::string_view name_;
  const Json& args_;
  std::optional<std::string> error_;
};

using SyncAdapter = Answer (*)(command_bridge::Call& call);
using AsyncAdapter = boost::asio::awaitable<Answer> (*)(command_bridge::Call& call);

struct Row {
  std::string_view name;
  Mode mode;
  SyncAdapter sync = nullptr;
  AsyncAdapter async = nullptr;
};

// Every row, sorted by name.
std::span<const Row> rows();

// The application handle of a call (the bridge's, else the current App), or
// the error that ends a call needing one.
std::expected<std::shared_ptr<app::App>, std::string> app_of(const command_bridge::Call& call);

}  // namespace corvane_desktop::registry
