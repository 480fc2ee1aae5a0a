// A row type for the tests of the generic record, store and section code:
// a required time and optional values of the kinds the stored-record rules
// read (unsigned and signed 32-bit), written in its declared key order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "corvane_evidence/record.h"

namespace corvane_evidence::testing {

struct TestRow {
  std::uint64_t unix_ms = 0;
  std::optional<std::uint32_t> window_ms;
  std::optional<std::uint32_t> received_fps10;
  std::optional<std::uint32_t> skips;
  std::optional<std::uint32_t> depth;
  std::optional<std::int32_t> rtt_ms;

  static std::span<const std::string_view> columns() {
    static constexpr std::string_view names[] = {"window_ms", "received_fps10", "skips", "depth", "rtt_ms"};
    return names;
  }

  Cell cell(std::size_t index) const {
    switch (index) {
      case 0: return Cell::from(window_ms);
      case 1: return Cell::from(received_fps10);
      case 2: return Cell::from(skips);
      case 3: return Cell::from(depth);
      case 4: return Cell::from(rtt_ms);
      default: return Cell::null();
    }
  }

  RecordJson to_json() const {
    using detail::optional_json;
    RecordJson j = RecordJson::object();
    j["unix_ms"] = unix_ms;
    j["window_ms"] = optional_json(window_ms);
    j["received_fps10"] = optional_json(received_fps10);
    j["skips"] = optional_json(skips);
    j["depth"] = optional_json(depth);
    j["rtt_ms"] = optional_json(rtt_ms);
    return j;
  }

  static std::optional<TestRow> from_json(const RecordJson& json) {
    detail::RecordReader m(json, "test row", detail::RepeatedKeys::RefuseRead);
    TestRow r;
    m.required("unix_ms", r.unix_ms);
    m.optional("window_ms", r.window_ms);
    m.optional("received_fps10", r.received_fps10);
    m.optional("skips", r.skips);
    m.optional("depth", r.depth);
    m.optional("rtt_ms", r.rtt_ms);
    if (!m.ok()) return std::nullopt;
    return r;
  }

  friend bool operator==(const TestRow&, const TestRow&) = default;
};

static_assert(SeriesRow<TestRow>);

}  // namespace corvane_evidence::testing
