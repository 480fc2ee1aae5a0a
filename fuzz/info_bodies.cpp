// The host notice, receiver report, readiness and clock-trace readers on
// arbitrary bytes. The first byte picks the reader, the rest is the body.
// Whatever a reader accepts must write back to bytes that read to the same
// record.
#include <cstddef>
#include <cstdint>

#include "corvane_proto/acct.h"
#include "corvane_proto/host_info.h"
#include "corvane_proto/media_trace.h"
#include "corvane_proto/readiness.h"

namespace {
using namespace corvane_proto;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// encode(decode(body)) reads back and encodes to the same bytes.
template <class R>
void round_trip(ByteView body) {
  const auto first = R::decode(body);
  if (!first) return;
  const Bytes once = first->encode();
  const auto second = R::decode(once);
  check(second.has_value());
  check(second->encode() == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView body(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0: round_trip<HostInventory>(body); break;
    case 1: round_trip<HostBusy>(body); break;
    case 2: round_trip<HostDesktopState>(body); break;
    case 3: round_trip<HostDirectPaths>(body); break;
    case 4: (void)UpdateAvailable::decode(body); break;
    case 5: {
      const auto r = EvidenceRequest::decode(body);
      if (r) check(!r->report_id.empty() && !r->upload_token.empty());
      break;
    }
    case 6: {
      round_trip<ReceiverReport>(body);
      const auto r = ReceiverReport::decode(body);
      if (r) check(r->frames || (!r->delay && !r->window));
      break;
    }
    case 7: {
      const auto v = msgpack::read_value(body);
      if (!v) break;
      const auto checks = readiness::decode_checks(v->value);
      if (!checks) break;
      check(checks->size() <= readiness::MAX_READINESS_CHECKS);
      const auto again = readiness::decode_checks(readiness::encode_checks(*checks));
      check(again && *again == *checks);
      break;
    }
    case 8: {
      const auto pong = media_trace::ClockTracePong::decode(body);
      if (!pong) break;
      check(body.size() == media_trace::CLOCK_TRACE_PONG_LEN);
      // t4 from the pong's own fields, so that valid samples occur.
      const auto s = media_trace::ClockSample::from_pong(*pong, pong->t3 ^ pong->t1);
      if (s) check(s->rtt_us <= (pong->t3 ^ pong->t1) - pong->t1);
      break;
    }
    default: {
      acct::ByteTally t;
      t.record(body);
      check(t.video_bytes + t.audio_bytes + t.other_bytes == body.size());
      break;
    }
  }
  return 0;
}
