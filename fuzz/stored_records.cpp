// The JSON reader and the stored-record decoders on arbitrary text: nothing
// may crash, and whatever decodes must come back unchanged from its own
// written form.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane_core/base64.h"
#include "corvane_core/device_profiles.h"
#include "corvane_core/json.h"
#include "corvane_core/rosters.h"
#include "corvane_core/session_history.h"
#include "corvane_core/tailnet.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_core/wol.h"

namespace {
namespace json = corvane_core::json;
namespace st = corvane_core::storage;

// Aborts instead of using assert, so a failed check still stops the fuzzer in a build with NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

// Text the parser refuses passes. Once it is accepted, writing must succeed and the result must
// parse. Values are compared, not texts, so the written form may differ from the input in layout.
template <class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto first = parse(text);
  if (!first) return;
  auto written = write(*first);
  check(written.has_value());
  auto second = parse(*written);
  check(second.has_value() && *second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto strict = json::parse(text);
  auto kept = json::parse(text, json::DuplicateKeys::Keep);
  // The rule runs one way: Keep may accept text the default mode refuses, never the reverse.
  check(!strict || kept);
  if (kept) {
    (void)json::dump_compact(*kept);
    // Filled from the Keep tree, so repeated keys reach this reader too.
    corvane_core::trusted_direct::Cache cache;
    (void)read_into(*kept, cache);
  }

  round_trip(text, st::parse_paired_roster, st::paired_roster_to_json);
  round_trip(text, st::parse_device_profiles, [](const std::vector<st::DeviceProfile>& v) {
    json::Json array = json::Json::array();
    for (const auto& p : v) array.push_back(st::device_profile_to_json(p));
    return json::dump_compact(array);
  });
  // Floats that do not fit in 32 bits read as infinity and are written as 0.
  round_trip(
      text,
      [](std::string_view t) {
        auto r = st::parse_session_history(t);
        if (r) {
          for (auto& rec : *r) {
            // Runs on both parses, so 1e39 is already 0 in the first value and matches the 0 read
            // back. A NaN would never equal itself.
            if (!std::isfinite(rec.avg_fps)) rec.avg_fps = 0;
          }
        }
        return r;
      },
      st::session_history_to_json);

  // Compares text exactly, so decode must refuse spare bits: QR== read as byte 0x41 would encode
  // as QQ== and abort.
  if (auto bytes = corvane_core::base64::decode(text)) check(corvane_core::base64::encode(*bytes) == text);
  (void)corvane_core::wol::build_magic_packet(text);
  (void)corvane_core::tailnet::tailnet_ip_of_url(text);
  return 0;
}
