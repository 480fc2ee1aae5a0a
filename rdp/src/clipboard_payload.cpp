#include "corvane_rdp/clipboard_payload.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "code_points.h"
#include "corvane_core/text.h"

namespace corvane_rdp::clipboard_payload {

// ---------------------------------------------------------------- names and payloads

namespace {

using detail::for_each_code_point;

bool is_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> PLAIN = {"con", "prn", "aux", "nul"};
  const std::string lower = corvane_core::text::lower_ascii(stem);
  for (auto name : PLAIN) {
    if (lower == name) return true;
  }
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
      lower[3] <= '9') {
    return true;
  }
  return false;
}

}  // namespace

bool safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (!corvane_core::text::is_valid_utf8(name)) return false;
  std::size_t units = 0;
  bool bad_char = false;
  char32_t last = 0;
  for_each_code_point(name, [&](char32_t cp) {
    units += cp > 0xFFFF ? 2 : 1;
    last = cp;
    if (cp <= 31 || (cp >= 127 && cp <= 159)) bad_char = true;
    switch (cp) {
      case U'\\': case U'/': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
        bad_char = true;
        break;
      default: break;
    }
  });
  if (units > MAX_NAME_UNITS) return false;
  if (last == U' ' || last == U'.') return false;
  if (bad_char) return false;
  return !is_device_name(name.substr(0, name.find('.')));
}

bool ClipboardPayload::valid() const {
  if (std::holds_alternative<Empty>(content)) return true;
  if (const auto* image = std::get_if<Image>(&content)) return png_to_dib(image->png).has_value();
  const auto& files = std::get<Files>(content).files;
  if (files.empty() || files.size() > MAX_FILES) return false;
  std::size_t total = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!safe_name(files[i].name) || files[i].data.size() > MAX_FILE_BYTES) return false;
    total += files[i].data.size();
    if (total > MAX_FILE_BYTES) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (corvane_core::text::eq_ignore_ascii_case(files[i].name, files[j].name)) return false;
    }
  }
  return true;
}

bool ClipboardQueue::offer(ClipboardPayload payload) {
  const bool ok = payload.valid();
  std::lock_guard lock(offers_mutex_);
  offer_ = ok ? std::move(payload) : ClipboardPayload{Empty{}};
  return ok;
}

std::optional<ClipboardPayload> ClipboardQueue::take_offer() {
  std::lock_guard lock(offers_mutex_);
  return std::exchange(offer_, std::nullopt);
}

void ClipboardQueue::received(ClipboardPayload payload) {
  std::lock_guard lock(received_mutex_);
  received_ = std::move(payload);
}

std::vector<ClipboardPayload> ClipboardQueue::take_received() {
  std::lock_guard lock(received_mutex_);
  std::vector<ClipboardPayload> out;
  if (received_) out.push_back(*std::exchange(received_, std::nullopt));
  return out;
}

void ClipboardQueue::clear_received() {
  std::lock_guard lock(received_mutex_);
  received_.reset();
}

void ClipboardQueue::clear() {
  {
    std::lock_guard lock(offers_mutex_);
    offer_.reset();
  }
  clear_received();
}

// ---------------------------------------------------------------- libpng
//
// libpng reports errors by longjmp. Each setjmp is in a C-style function
// that owns no C++ object across it (what it allocates is malloc'ed and
// freed on both paths), only libpng's own frames lie between it and the
// longjmp, and the callbacks neither allocate nor throw.

namespace {

constexpr png_uint_32 DIB_HEADER = 40;

struct MemoryReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

void png_read_from_memory(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (count > reader->size - reader->pos) png_error(png, "truncated");
  std::memcpy(out, reader->data + reader->pos, count);
  reader->pos += count;
}

struct MemoryWriter {
  unsigned char* data;
  std::size_t size;
  std::size_t capacity;
  std::size_t limit;
};

void png_write_to_memory(png_structp png, png_bytep in, png_size_t count) {
  auto* writer = static_cast<MemoryWriter*>(png_get_io_ptr(png));
  if (count > writer->limit - writer->size) png_error(png, "too large");
  if (writer->size + count > writer->capacity) {
    std::size_t capacity = writer->capacity ? writer->capacity : 65536;
    while (capacity < writer->size + count) capacity *= 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(writer->data, capacity));
    if (grown == nullptr) png_error(png, "out of memory");
    writer->data = grown;
    writer->capacity = capacity;
  }
  std::memcpy(writer->data + writer->size, in, count);
  writer->size += count;
}

void png_flush_nothing(png_structp) {}

[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore_warning(png_structp, png_const_charp) {}

// A PNG being read: libpng's state, freed with it. The two steps below
// each catch libpng's errors themselves; between them the caller sizes the
// destination, so the pixels are decoded once, straight into it.
class PngRead {
 public:
  PngRead(const std::uint8_t* data, std::size_t size) : reader_{data, size, 0} {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~PngRead() {
    if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  }
  PngRead(const PngRead&) = delete;
  PngRead& operator=(const PngRead&) = delete;

  png_structp png() const { return png_; }
  png_infop info() const { return info_; }
  MemoryReader* reader() { return &reader_; }

 private:
  MemoryReader reader_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// The bytes of every IDAT chunk in a PNG file (what is there to inflate).
std::size_t idat_bytes(const MemoryReader& file) {
  std::size_t total = 0;
  for (std::size_t at = 8; at <= file.size && file.size - at >= 12;) {
    const std::uint8_t* c = file.data + at;
    const std::size_t length = std::size_t{c[0]} << 24 | std::size_t{c[1]} << 16 | std::size_t{c[2]} << 8 | c[3];
    const std::size_t room = file.size - at - 12;
    if (std::memcmp(c + 4, "IDAT", 4) == 0) total += std::min(length, room);
    if (length > room) break;
    at += 12 + length;
  }
  return total;
}

// Deflate gives at most 1032 bytes for one it reads (a 258-byte match
// in two bits).
constexpr std::size_t MAX_INFLATE_RATIO = 1032;

// Reads the header and sets the transforms that give 8-bit BGR rows
// (width * 3 bytes); false if the image is not one we take, or if its data
// is too short to hold the pixels its header declares, which is found
// before the pixels' memory is taken.
bool read_png_header_bgr(PngRead* read, png_uint_32* out_width, png_uint_32* out_height) {
  png_structp png = read->png();
  png_infop info = read->info();
  if (png == nullptr || info == nullptr) return false;
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_user_limits(png, clipboard_payload::MAX_IMAGE_SIDE, clipboard_payload::MAX_IMAGE_SIDE);
  png_set_chunk_malloc_max(png, clipboard_payload::MAX_FILE_BYTES);
  // Only the pixels are wanted: the ancillary chunks libpng would parse
  // (texts, colour profiles...) are skipped unread, so a few kilobytes of
  // compressed text (zTXt, iTXt, iCCP) cannot cost gigabytes of inflating.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_read_fn(png, read->reader(), png_read_from_memory);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int color = png_get_color_type(png, info);
  const std::size_t pixel_bits = std::size_t{png_get_bit_depth(png, info)} * png_get_channels(png, info);
  if (idat_bytes(*read->reader()) * MAX_INFLATE_RATIO < (std::size_t{width} * height * pixel_bits + 7) / 8) {
    return false;
  }
  if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
  }
  // Expanding a palette turns its tRNS entries into an alpha channel too.
  if ((color & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS)) png_set_strip_alpha(png);
  png_set_bgr(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (width == 0 || height == 0 || width > clipboard_payload::MAX_IMAGE_SIDE ||
      height > clipboard_payload::MAX_IMAGE_SIDE || png_get_rowbytes(png, info) != std::size_t{width} * 3 ||
      png_get_channels(png, info) != 3 || png_get_bit_depth(png, info) != 8) {
    return false;
  }
  *out_width = width;
  *out_height = height;
  return true;
}

// Decodes every row into the given row starts; false on any error.
bool read_png_rows(PngRead* read, png_bytep* rows) {
  png_structp png = read->png();
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// Encodes 8-bit RGB rows as a PNG into malloc'ed memory of at most `limit`
// bytes; nullptr on any error. The caller frees the result.
unsigned char* encode_png_rgb(const unsigned char* rgb, png_uint_32 width, png_uint_32 height, std::size_t limit,
                              std::size_t* out_size) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_ignore_warning);
  if (png == nullptr) return nullptr;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return nullptr;
  }
  MemoryWriter writer{nullptr, 0, 0, limit};
  png_bytep* volatile rows = nullptr;
  if (setjmp(png_jmpbuf(png))) {
    std::free(writer.data);
    std::free(rows);
    png_destroy_write_struct(&png, &info);
    return nullptr;
  }
  png_set_write_fn(png, &writer, png_write_to_memory, png_flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
  if (rows == nullptr) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = const_cast<unsigned char*>(rgb) + std::size_t{y} * width * 3;
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  std::free(rows);
  png_destroy_write_struct(&png, &info);
  *out_size = writer.size;
  return writer.data;
}

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<Bytes> png_to_dib(std::span<const std::uint8_t> png) {
  if (png.size() > MAX_PNG_BYTES) return std::nullopt;
  PngRead read(png.data(), png.size());
  png_uint_32 width = 0, height = 0;
  if (!read_png_header_bgr(&read, &width, &height)) return std::nullopt;
  const std::size_t stride = (std::size_t{width} * 3 + 3) & ~std::size_t{3};
  Bytes dib(DIB_HEADER + stride * height, 0);
  put_u32(dib, 0, DIB_HEADER);
  put_u32(dib, 4, width);
  put_u32(dib, 8, height);
  dib[12] = 1;   // planes
  dib[14] = 24;  // bits per pixel
  // A DIB with a positive height stores its bottom row first.
  std::vector<png_bytep> rows(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = dib.data() + DIB_HEADER + std::size_t{height - 1 - y} * stride;
  if (!read_png_rows(&read, rows.data())) return std::nullopt;
  return dib;
}

std::optional<Bytes> dib_to_png(std::span<const std::uint8_t> dib) {
  if (dib.size() < 20 || dib.size() > MAX_DIB_BYTES) return std::nullopt;
  if (read_u32(dib, 0) != DIB_HEADER || read_u32(dib, 16) != 0) return std::nullopt;
  const std::int64_t width = static_cast<std::int32_t>(read_u32(dib, 4));
  const std::int64_t signed_height = static_cast<std::int32_t>(read_u32(dib, 8));
  const std::int64_t height = signed_height < 0 ? -signed_height : signed_height;
  const std::uint16_t planes = read_u16(dib, 12);
  const std::uint16_t bits = read_u16(dib, 14);
  if (width < 1 || width > MAX_IMAGE_SIDE || height == 0 || height > MAX_IMAGE_SIDE || planes != 1 ||
      (bits != 24 && bits != 32)) {
    return std::nullopt;
  }
  const std::int64_t stride = ((width * bits + 31) / 32) * 4;
  if (static_cast<std::int64_t>(dib.size()) != DIB_HEADER + stride * height) return std::nullopt;
  const std::size_t bytes_per_pixel = bits / 8;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  std::vector<unsigned char> rgb(w * h * 3);
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t src_row = signed_height < 0 ? y : h - 1 - y;
    const std::uint8_t* src = dib.data() + DIB_HEADER + src_row * static_cast<std::size_t>(stride);
    unsigned char* dst = rgb.data() + y * w * 3;
    for (std::size_t x = 0; x < w; ++x) {
      dst[3 * x] = src[bytes_per_pixel * x + 2];
      dst[3 * x + 1] = src[bytes_per_pixel * x + 1];
      dst[3 * x + 2] = src[bytes_per_pixel * x];
    }
  }
  std::size_t size = 0;
  unsigned char* encoded =
      encode_png_rgb(rgb.data(), static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), MAX_PNG_BYTES, &size);
  if (encoded == nullptr) return std::nullopt;
  Bytes out(encoded, encoded + size);
  std::free(encoded);
  return out;
}

}  // namespace corvane_rdp::clipboard_payload
