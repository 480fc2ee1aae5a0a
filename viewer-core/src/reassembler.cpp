/*
 * Joins the fragments of a message back into one payload, in index order whatever the order of
 * arrival. Each fragment starts with a big-endian message id, index and count, followed by a kind
 * byte. Partial messages are kept by id, and both their number and their total buffered bytes are
 * bounded. A result appears only on the call that supplies the last missing piece.
 */
#include "corvane_viewer_core/reassembler.h"


namespace corvane_viewer_core::reassembler {

namespace {

constexpr std::string_view kTarget = "corvane_viewer_core::reassembler";

std::uint32_t be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

std::size_t FragmentReassembler::SeededHash::operator()(std::uint32_t id) const noexcept {
  // splitmix64 finaliser over the id mixed with the seed.
  std::uint64_t z = seed + id + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

std::optional<Completed> FragmentReassembler::ingest(std::span<const std::uint8_t> fragment) {
  if (fragment.size() < FRAGMENT_HEADER_LEN) return std::nullopt;
  const std::uint32_t id = be32(fragment.data());
  const std::uint16_t index = be16(fragment.data() + 4);
  const std::uint16_t count = be16(fragment.data() + 6);
  const std::uint8_t kind = fragment[8];
  if (count > MAX_FRAGMENTS) {
    // Repeats of the id refused last are not logged again, so one large message does not fill the
    // log.
    if (last_oversized_id_ != id) {
      last_oversized_id_ = id;
      if (const auto logged = oversized_log_.admit()) {
        corvane_core::logging::warn(kTarget, "video message refused — more than 64 fragments",
                                    {{"message_id", id}, {"count", count}, {"refused_total", logged->total}});
      }
    }
    return std::nullopt;
  }
  // This also refuses a count of 0, since no index is below it.
  if (index >= count) return std::nullopt;
  const auto piece = fragment.subspan(FRAGMENT_HEADER_LEN);

  auto it = entries_.find(id);
  if (it != entries_.end()) {
    if (it->second.count != count) return std::nullopt;
  } else {
    if (entries_.size() >= MAX_PARTIAL_MESSAGES) {
      // The victim is whichever entry the container lists first, not necessarily the oldest.
      auto victim = entries_.begin();
      buffered_bytes_ -= victim->second.bytes;
      entries_.erase(victim);
    }
    Entry entry;
    entry.pieces.resize(count);
    entry.count = count;
    entry.kind = kind;
    it = entries_.emplace(id, std::move(entry)).first;
  }
  Entry& entry = it->second;
  // For a duplicate index the first copy stays, and received is not counted twice.
  if (entry.pieces[index]) return std::nullopt;
  // Written as a subtraction so it cannot overflow; buffered_bytes_ never exceeds the limit. A
  // refused piece leaves its entry waiting.
  if (piece.size() > MAX_BUFFERED_BYTES - buffered_bytes_) return std::nullopt;

  entry.pieces[index].emplace(piece.begin(), piece.end());
  entry.received += 1;
  entry.bytes += piece.size();
  buffered_bytes_ += piece.size();
  if (entry.received != entry.count) return std::nullopt;

  Completed done;
  done.kind = entry.kind;
  done.payload.reserve(entry.bytes);
  for (const auto& p : entry.pieces) done.payload.insert(done.payload.end(), p->begin(), p->end());
  buffered_bytes_ -= entry.bytes;
  entries_.erase(it);
  return done;
}

}  // namespace corvane_viewer_core::reassembler
