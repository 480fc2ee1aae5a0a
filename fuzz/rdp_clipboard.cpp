// A server driving the clipboard backend: each step's first byte picks a
// server message (format list, data reply, file list, file chunk, paste,
// file read) or a local change, the next bytes are its content. Whatever the
// backend hands on keeps its rules: texts of 1 to 61,440 bytes of UTF-8
// without NUL (a CR LF can remain where a NUL stood between CR and LF: line
// ends are normalised before the NULs go), chunk requests of at most 64 KiB,
// received payloads that are valid.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvane_core/text.h"
#include "corvane_rdp/clipboard.h"

namespace {

using namespace corvane_rdp::clipboard;
namespace payload = corvane_rdp::clipboard_payload;

struct Reader {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::uint32_t u32() { return byte() | std::uint32_t{byte()} << 8 | std::uint32_t{byte()} << 16 | std::uint32_t{byte()} << 24; }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, size);
    std::span<const std::uint8_t> out(data, n);
    data += n;
    size -= n;
    return out;
  }
};

void check(Drained drained) {
  for (const auto& text : drained.texts) {
    if (text.empty() || text.size() > MAX_LOCAL_TEXT_BYTES || !corvane_core::text::is_valid_utf8(text) ||
        text.find('\0') != std::string::npos) {
      std::abort();
    }
  }
  for (const auto& m : drained.messages) {
    if (const auto* r = std::get_if<message::FileContentsRequest>(&m); r && r->length > MAX_CHUNK_BYTES) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto queue = std::make_shared<payload::ClipboardQueue>();
  Reader in{data, size};
  TextClipboard clip(true, (in.byte() & 1) != 0, queue);
  clip.on_ready();
  clip.on_request_format_list();
  while (in.size > 0) {
    const std::uint8_t op = in.byte();
    switch (op % 9) {
      case 0: {
        std::vector<Format> formats;
        const std::uint8_t n = in.byte() % 4;
        static const char* NAMES[] = {"", "PNG", "FileGroupDescriptorW", "HTML Format"};
        for (std::uint8_t i = 0; i < n; ++i) formats.push_back({in.u32() % 16 + 0xC000 * (in.byte() & 1), NAMES[in.byte() % 4]});
        clip.on_remote_copy(formats);
        break;
      }
      case 1:
        clip.on_format_data_response((op & 0x80) == 0, in.bytes(in.byte() * 8u));
        break;
      case 2: {
        std::vector<RemoteFile> files;
        const std::uint8_t n = in.byte() % 18;
        for (std::uint8_t i = 0; i < n; ++i) {
          RemoteFile f;
          const auto name = in.bytes(in.byte() % 8);
          f.name.assign(name.begin(), name.end());
          if (in.byte() & 1) f.size = in.u32() % 300'000;
          f.attributes = in.byte();
          f.relative_path = (in.byte() & 1) != 0;
          files.push_back(std::move(f));
        }
        clip.on_remote_file_list(files);
        break;
      }
      case 3: {
        const std::uint32_t stream = in.byte() % 4;
        const std::size_t length = in.byte() & 1 ? MAX_CHUNK_BYTES : in.byte();
        clip.on_file_contents_response(stream, (op & 0x80) == 0, in.bytes(length));
        break;
      }
      case 4:
        clip.on_format_data_request(in.u32());
        break;
      case 5:
        clip.on_file_contents_request({in.u32(), in.byte() % 3u, in.byte() % 4u, in.u32(), in.u32() % 70'000});
        break;
      case 6: {
        const auto text = in.bytes(in.byte());
        clip.set_local_text(std::string(text.begin(), text.end()));
        break;
      }
      case 7:
        clip.set_enabled((op & 0x80) == 0);
        break;
      default:
        check(clip.drain());
        break;
    }
  }
  check(clip.drain());
  for (const auto& received : queue->take_received()) {
    if (!received.valid()) std::abort();
  }
  return 0;
}
