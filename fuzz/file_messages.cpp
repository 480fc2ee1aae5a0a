// The file-system, blob and clipboard decoders on arbitrary bytes. The first
// byte picks the decoder, the rest is the body. Beyond not crashing: every
// record a decoder accepts encodes again, and decodes back to itself; every
// offered name sanitises to a safe one. One more selector drives the blob
// engine with a peer's chunks, acknowledgements and clock jumps taken from
// the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane_proto/blob.h"
#include "corvane_proto/blob_engine.h"
#include "corvane_proto/clipboard.h"
#include "corvane_proto/fs.h"

namespace {

using namespace corvane_proto;

// Traps instead of using assert, so the checks also hold in builds that define NDEBUG.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// decode(encode(record)) == record, for encoders that may refuse.
template <class Decoded, class Encode, class Decode>
void round_trip(const Decoded& decoded, Encode encode, Decode decode) {
  // A body the decoder refuses is a normal outcome for arbitrary bytes, so there is nothing to
  // check.
  if (!decoded) return;
  const auto body = encode(*decoded);
  // The encoder may refuse in general, but not a record its own decoder accepted. Records are
  // compared, not bytes, so a body may differ from its re-encoded form and still pass.
  check(static_cast<bool>(body));
  const auto again = decode(*body);
  check(again && *again == *decoded);
}

// The same check for encoders that cannot refuse: their result goes straight to the decoder.
template <class Decoded, class Encode, class Decode>
void round_trip_plain(const Decoded& decoded, Encode encode, Decode decode) {
  if (!decoded) return;
  const auto again = decode(encode(*decoded));
  check(again && *again == *decoded);
}

// Runs both settings of the leading-dot switch, since only the first dot may differ between them.
void check_name(const std::string& raw) {
  for (const bool keep : {false, true}) {
    const std::string name = blob::sanitize_file_name_with_leading_dot(raw, 7, keep);
    // Has to come first: front() and back() below are undefined on an empty string. The limit of
    // 200 counts bytes, not characters.
    check(!name.empty() && name.size() <= 200);
    check(name.front() != ' ' && name.back() != ' ' && name.back() != '.');
    check(keep || name.front() != '.');
    check(name.find_first_of("/\\:") == std::string::npos);
  }
}

// The engine against a hostile peer: both receivers of a payload of
// 1,000,000 one-byte chunks and a sender of 64 such chunks, fed from the
// input six bytes at a time: [op][u32 index][byte]. Nothing may crash,
// windows and missing lists stay bounded.
class NullSink final : public blob_engine::BlobSink {
 public:
  blob_engine::BlobResult<void> write_all(ByteView) override { return {}; }
  void discard() override {}
};

// Sets up two receivers and a sender with fixed parameters, so the input steers only what the peer
// sends and how time passes. A tail shorter than six bytes is ignored.
void drive_engine(ByteView in) {
  using namespace blob_engine;
  constexpr std::uint64_t kSize = 1'000'000;
  blob::BlobOffer offer;
  offer.session_id = "s";
  offer.xfer_id = 1;
  offer.kind = blob::BlobKind::ClipboardPng;
  offer.size = kSize;
  offer.chunk_bytes = 1;
  // The offer must stay within these limits: std::get throws if the verdict is anything but
  // Accept.
  auto verdict = BlobReceiver::on_offer(offer, OfferLimits{kSize, 0, 4, false, true}, Instant{});
  auto memory = std::move(std::get<BlobReceiver::Accept>(verdict).receiver);
  offer.kind = blob::BlobKind::File;
  // The 16 given here is the bound that pending() is held to after each chunk.
  auto [stream, accept] = StreamingBlobReceiver<NullSink, Sha256Hasher>::start(offer, 16, NullSink(), Sha256Hasher(), Instant{});
  auto tx = BlobSenderOf<VecSource>::create(0x03, "s", 1, blob::BlobKind::File, "f", "m", Bytes(64, 7),
                                            blob::Sha256{}, 1, Instant{});
  // The sender gets the stream receiver's own accept, which fits because both use session "s" and
  // transfer 1.
  check(tx && tx->on_accept(accept, Instant{}));
  Instant now{};
  for (std::size_t at = 0; at + 6 <= in.size(); at += 6) {
    const std::uint8_t op = in[at];
    std::uint32_t index = 0;
    // Least significant byte first: 01 02 00 00 gives 513.
    for (int i = 0; i < 4; ++i) index |= static_cast<std::uint32_t>(in[at + 1 + i]) << (8 * i);
    const std::uint8_t extra = in[at + 5];
    // Valid indexes end at 999,999, so the modulus lets up to 100 values past the end through. The
    // payload has 0, 1 or 2 bytes, of which only 1 fits the chunk size.
    const blob::BlobChunk chunk{"s", 1, index % 1'000'100, Bytes(extra % 3, 1)};
    switch (op % 4) {
      case 0:
        // The first test is for a call that succeeded, the second for an acknowledgement actually
        // being returned.
        if (auto a = stream.on_chunk(chunk, now); a && *a) check((*a)->missing.size() <= MAX_ACK_MISSING);
        check(stream.pending() <= 16);
        break;
      case 1:
        if (auto a = memory.on_chunk(chunk, now); a && *a) check((*a)->missing.size() <= MAX_ACK_MISSING);
        break;
      case 2: {
        std::vector<std::uint32_t> missing;
        // Up to seven entries between 0 and 69, though the sender's last chunk is 63. With index
        // 130 and extra 3 the list is 60, 65, 43, so unordered and out-of-range entries both
        // occur.
        for (std::uint8_t i = 0; i < extra % 8; ++i) missing.push_back(index / (i + 1) % 70);
        (void)tx->on_ack({"s", 1, index % 70, missing}, now);
        break;
      }
      case 3:
        // Time only moves forward, by less than 40 seconds a step.
        now += std::chrono::milliseconds(index % 40000);
        (void)tx->on_tick(now);
        (void)memory.on_tick(now);
        break;
    }
    // Takes chunks until the sender offers no more, so the window check below sees it at its
    // fullest.
    while (tx->next_chunk(now)) {
    }
    check(tx->in_flight() <= tx->window());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Guards both the read of data[0] and size - 1, which would wrap round at zero.
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  // The modulus must equal the number of cases: a case added without raising it is never reached.
  // Changing it also alters what saved inputs select.
  switch (data[0] % 18) {
    case 0: round_trip_plain(fs::decode_roots_req(body), fs::encode_roots_req, fs::decode_roots_req); break;
    case 1: round_trip(fs::decode_roots_resp(body), fs::encode_roots_resp, fs::decode_roots_resp); break;
    case 2: round_trip(fs::decode_list_req(body), fs::encode_list_req, fs::decode_list_req); break;
    case 3: round_trip(fs::decode_list_resp(body), fs::encode_list_resp, fs::decode_list_resp); break;
    case 4: round_trip(fs::decode_pull_req(body), fs::encode_pull_req, fs::decode_pull_req); break;
    case 5: round_trip(fs::decode_error(body), fs::encode_error, fs::decode_error); break;
    case 6: round_trip(fs::decode_create_req(body), fs::encode_create_req, fs::decode_create_req); break;
    case 7: round_trip(fs::decode_create_resp(body), fs::encode_create_resp, fs::decode_create_resp); break;
    case 8: round_trip(fs::decode_delete_req(body), fs::encode_delete_req, fs::decode_delete_req); break;
    case 9: round_trip_plain(fs::decode_delete_resp(body), fs::encode_delete_resp, fs::decode_delete_resp); break;
    case 10: {
      const auto offer = blob::decode_offer(body);
      round_trip(offer, blob::encode_offer, blob::decode_offer);
      if (offer) check_name(offer->name);
      break;
    }
    case 11: round_trip_plain(blob::decode_accept(body), blob::encode_accept, blob::decode_accept); break;
    case 12: round_trip(blob::decode_chunk(body), blob::encode_chunk, blob::decode_chunk); break;
    case 13: round_trip_plain(blob::decode_ack(body), blob::encode_ack, blob::decode_ack); break;
    case 14: round_trip_plain(blob::decode_done(body), blob::encode_done, blob::decode_done); break;
    case 15: round_trip_plain(blob::decode_abort(body), blob::encode_abort, blob::decode_abort); break;
    case 16: {
      const auto marked = clipboard::decode_marked(body);
      if (!marked) break;
      // The encoder takes separate fields, not the record, so the templates above do not fit.
      // Since marked holds a value, the comparison also fails when the second decode refuses.
      const auto again = clipboard::encode_marked(marked->session_id, marked->text, marked->sensitive);
      check(again && clipboard::decode_marked(*again) == marked);
      break;
    }
    case 17: drive_engine(body); break;
  }
  return 0;
}
