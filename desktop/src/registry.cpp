/*
 * Finds the row for a page's call by name, runs its adapter and turns the adapter's answer into a
 * reply through the call's Responder. A sync row runs inside dispatch and is answered before it
 * returns; an async row is moved into a spawned coroutine that answers later. Adapters read their
 * arguments through Args, which checks the type and range of a JSON value and keeps the first
 * error. After that error further reads do nothing, so an adapter can read everything and test
 * once, before it uses a value.
 */
#include "corvane_desktop/registry.h"

#include <algorithm>
#include <limits>

#include "corvane_core/io/runtime.h"
#include "corvane_core/io/task.h"

namespace corvane_desktop::registry {
namespace {

constexpr std::string_view kTarget = "corvane_desktop::registry";

// An integral JSON number within [0, max]; floats and texts are refused.
bool integer_at_most(const Json& v, std::uint64_t max, std::uint64_t& out) {
  // The unsigned test comes first because is_number_integer() is also true for unsigned numbers:
  // 2^63 read as an int64 would turn negative and be refused.
  if (v.is_number_unsigned()) {
    out = v.get<std::uint64_t>();
    return out <= max;
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    // Without this, -1 would be cast to 18446744073709551615 and pass the limit of index() on a
    // 64-bit build.
    if (s < 0) return false;
    out = static_cast<std::uint64_t>(s);
    return out <= max;
  }
  return false;
}

// The call is taken by value so that it lives in this coroutine's frame; the adapter holds a
// reference to it across its own suspensions.
boost::asio::awaitable<void> run_async(const Row* row, command_bridge::Call call) {
  auto answer = co_await row->async(call);
  if (answer) {
    call.responder.ok(std::move(*answer));
  } else {
    call.responder.fail(std::move(answer.error()));
  }
}

}  // namespace

const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  return it == args_.end() ? nullptr : &*it;
}

void Args::fail(std::string_view key, std::string_view reason) {
  if (error_) return;
  error_ = std::string(name_) + ": argument " + std::string(key) + ": " + std::string(reason);
}

// A null result means the error is already set, here or by an earlier read, so callers just
// return.
const Json* Args::take(std::string_view key) {
  if (error_) return nullptr;
  const Json* v = find(key);
  if (v == nullptr) fail(key, "missing");
  return v;
}

void Args::string(std::string_view key, std::string& out) {
  const Json* v = take(key);
  if (v == nullptr) return;
  if (!v->is_string()) {
    fail(key, "expected a string");
    return;
  }
  out.assign(v->get_ref<const std::string&>());
}

bool Args::boolean(std::string_view key) {
  const Json* v = take(key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    fail(key, "expected true or false");
    return false;
  }
  return v->get<bool>();
}

std::uint8_t Args::u8(std::string_view key) {
  const Json* v = take(key);
  std::uint64_t out = 0;
  if (v != nullptr && !integer_at_most(*v, 255, out)) fail(key, "expected an integer from 0 to 255");
  // A refused 300 is still stored in `out` and would be cut down to 44, so the error decides the
  // result.
  return error_ ? 0 : static_cast<std::uint8_t>(out);
}

std::uint32_t Args::u32(std::string_view key) {
  const Json* v = take(key);
  std::uint64_t out = 0;
  if (v != nullptr && !integer_at_most(*v, 4294967295u, out)) fail(key, "expected an integer from 0 to 4294967295");
  return error_ ? 0 : static_cast<std::uint32_t>(out);
}

std::size_t Args::index(std::string_view key) {
  const Json* v = take(key);
  std::uint64_t out = 0;
  if (v != nullptr && !integer_at_most(*v, std::numeric_limits<std::size_t>::max(), out)) {
    fail(key, "expected a non-negative integer");
  }
  return error_ ? 0 : static_cast<std::size_t>(out);
}

void Args::optional_string(std::string_view key, std::optional<std::string>& out) {
  if (error_) return;
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    fail(key, "expected a string or null");
    return;
  }
  out.emplace(v->get_ref<const std::string&>());
}

std::optional<bool> Args::optional_boolean(std::string_view key) {
  if (error_) return std::nullopt;
  const Json* v = find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) {
    fail(key, "expected true, false or null");
    return std::nullopt;
  }
  return v->get<bool>();
}

std::expected<std::shared_ptr<app::App>, std::string> app_of(const command_bridge::Call& call) {
  if (call.app) return call.app;
  if (auto current = app::current()) return current;
  return std::unexpected(std::string("the application is not running"));
}

bool dispatch(command_bridge::Call& call) {
  const auto table = rows();
  // The search needs the rows in ascending order of name. It yields the first name not below the
  // wanted one, so equality is tested afterwards; a miss leaves the call unanswered.
  auto it = std::lower_bound(table.begin(), table.end(), call.name,
                             [](const Row& row, const std::string& name) { return row.name < name; });
  if (it == table.end() || it->name != call.name) return false;
  const Row* row = &*it;
  if (row->mode == Mode::Sync) {
    auto answer = row->sync(call);
    if (answer) {
      call.responder.ok(std::move(*answer));
    } else {
      call.responder.fail(std::move(answer.error()));
    }
    return true;
  }
  // The task owns the call; an escaping exception is logged as a panic and
  // the dropped Responder still answers the page.
  corvane_core::task::spawn(corvane_core::runtime::shared().executor(), kTarget, std::string(row->name),
                            run_async(row, std::move(call)));
  return true;
}

}  // namespace corvane_desktop::registry
