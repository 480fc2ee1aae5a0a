// Frame parsing and the checks every receiver runs before it reads a body.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "corvane_proto/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane_proto;
  const ByteView in(data, size);
  for (auto rule : {BodyLength::Exact, BodyLength::AsPresent}) {
    if (auto frame = parse_frame(in, rule)) {
      if (rule == BodyLength::Exact && frame->body.size() != frame->header.body_len) __builtin_trap();
      (void)check_sealing(frame->header.msg_type, frame->header.flags);
      const auto media = split_media_plaintext(frame->header.flags, frame->body);
      if (media.payload.size() > frame->body.size()) __builtin_trap();
      // What parses must rebuild to the same bytes.
      if (rule == BodyLength::Exact) {
        const Bytes again =
            build_raw_message(frame->header.msg_type, frame->header.flags, frame->header.counter, frame->body);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
      }
    }
  }
  return 0;
}
