// Puts the opened fragments of a large video frame back together.
//
// Fragment plaintext, big-endian:
//   [u32 message id][u16 index, 0-based][u16 count][u8 kind][payload piece]
// The kind byte carries the flags of the unfragmented frame (0x01
// configuration piece, 0x02 keyframe, 0x20 timestamp prefix).
//
// A few messages are kept in flight and the bytes held are bounded; each
// message is handed out once, whole, when its last missing fragment arrives.
// Refused fragments are dropped silently, except a message with more than 64
// fragments, which no host sends: it is logged once per message id (the 1st,
// 2nd, 4th, 8th ... such message of the session). No timer: a message that
// lost a fragment stays until newer message ids push it out. One reassembler
// per streaming session, used from the session loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "corvane_core/logging.h"

namespace corvane_viewer_core::reassembler {

inline constexpr std::size_t FRAGMENT_HEADER_LEN = 9;
inline constexpr std::uint16_t MAX_FRAGMENTS = 64;             // per message; a host never sends more
inline constexpr std::size_t MAX_PARTIAL_MESSAGES = 4;         // a fifth id evicts one
inline constexpr std::size_t MAX_BUFFERED_BYTES = 67'108'864;  // 64 MiB of payload in all

struct Completed {
  std::vector<std::uint8_t> payload;
  std::uint8_t kind = 0;
};

class FragmentReassembler {
 public:
  // `hash_seed` keys the map's hashing. The runtime draws one seed per
  // process (io/context.h) so that which partial message a new id evicts
  // cannot be steered from outside; tests and fuzzers fix it.
  explicit FragmentReassembler(std::uint64_t hash_seed) : entries_(0, SeededHash{hash_seed}) {}

  // The whole payload and its kind when this fragment completed a message;
  // nothing while the message is incomplete or when the fragment is
  // refused (shorter than the header, count above 64, index not below
  // count, a count that differs from the message's, a duplicate index, or
  // a piece that would take the buffered bytes above the bound).
  std::optional<Completed> ingest(std::span<const std::uint8_t> fragment);

  std::size_t buffered_bytes() const noexcept { return buffered_bytes_; }
  std::size_t partial_messages() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    std::vector<std::optional<std::vector<std::uint8_t>>> pieces;
    std::uint16_t count = 0;
    std::size_t received = 0;
    std::size_t bytes = 0;
    std::uint8_t kind = 0;
  };
  struct SeededHash {
    std::uint64_t seed = 0;
    std::size_t operator()(std::uint32_t id) const noexcept;
  };

  std::unordered_map<std::uint32_t, Entry, SeededHash> entries_;
  std::size_t buffered_bytes_ = 0;
  std::optional<std::uint32_t> last_oversized_id_;
  corvane_core::logging::RateLimitedLog oversized_log_{corvane_core::logging::RateLimitedLog::POWERS_OF_TWO};
};

}  // namespace corvane_viewer_core::reassembler
