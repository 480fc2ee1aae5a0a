/*
 * Finds a PNG among pasteboard payloads: the image bytes themselves if they carry the PNG
 * signature, otherwise the first file URL that names a readable local PNG. Each URL goes through
 * file_url_path, which yields a decoded path or nothing, and then read_png_file, which reads the
 * whole file under a size limit. A payload that fails a check is passed over without an error, and
 * only the signature is tested, not whether the picture decodes.
 */
#include "corvane_platform_linux/png_from_local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "corvane_core/text.h"

namespace corvane_platform_linux::png_from_local_file {

namespace {

constexpr std::array<std::uint8_t, 8> SIGNATURE{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::optional<Bytes> read_png_file(const std::string& path) {
  // The size is checked on the metadata before anything is opened; the
  // opened file is checked again (the path may have been replaced in
  // between), without blocking on a FIFO put in its place.
  auto fits = [](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size >= 1 && static_cast<std::uint64_t>(st.st_size) <= MAX_FILE_BYTES;
  };
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !fits(st)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<Bytes> data;
  if (::fstat(fd, &st) == 0 && fits(st)) {
    Bytes buf(static_cast<std::size_t>(st.st_size));
    // read may return fewer bytes than asked for, so the loop goes on from `got`; a 0 before the
    // buffer is full means the file shrank and ends it with ok false.
    std::size_t got = 0;
    bool ok = true;
    while (ok && got < buf.size()) {
      const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) got += static_cast<std::size_t>(n);
    }
    // A file that shrank or grew while it was read is not taken: its bytes
    // are not the file the size was checked for.
    char more = 0;
    ssize_t extra = 0;
    while (ok && (extra = ::read(fd, &more, 1)) < 0 && errno == EINTR) {
    }
    // The one-byte read must hit the end of the file: extra == 1 means it grew, -1 that the read
    // failed.
    if (ok && extra == 0) data = std::move(buf);
  }
  ::close(fd);
  if (!data || !is_png(*data)) return std::nullopt;
  return data;
}

}  // namespace

bool is_png(std::span<const std::uint8_t> data) noexcept {
  return data.size() >= SIGNATURE.size() && std::equal(SIGNATURE.begin(), SIGNATURE.end(), data.begin());
}

std::optional<std::string> file_url_path(std::string_view url) {
  while (!url.empty() && is_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_space(url.back())) url.remove_suffix(1);
  if (url.size() <= 4 || !url.starts_with("file:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  // Without a '#', find gives npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find('#'));
  std::string_view path;
  if (rest.starts_with("//")) {
    const std::string_view after = rest.substr(2);
    if (after.starts_with("/")) {
      path = after;
    } else {
      // After the scheme, //localhost/a.png gives the authority localhost and the path /a.png,
      // while //a.png has no slash after the host and is refused.
      const auto slash = after.find('/');
      if (slash == std::string_view::npos) return std::nullopt;
      const std::string_view authority = after.substr(0, slash);
      if (!corvane_core::text::eq_ignore_ascii_case(authority, "localhost") && authority != "127.0.0.1") {
        return std::nullopt;
      }
      path = after.substr(slash);
    }
  } else {
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    path = rest;
  }
  // Cut before decoding, so an escaped %3F stays in the file name as a question mark.
  path = path.substr(0, path.find('?'));
  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      decoded.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;  // fewer than two bytes follow
    const int hi = hex_value(path[i + 1]);
    const int lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // %41 gives 4 * 16 + 1 = 65, the letter A.
    const char byte = static_cast<char>(hi * 16 + lo);
    if (byte == '\0') return std::nullopt;  // a NUL would cut the path short at the system call
    decoded.push_back(byte);
    i += 2;
  }
  // Checked on the decoded bytes, since escapes can spell out invalid UTF-8.
  if (decoded.empty() || !corvane_core::text::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

std::optional<Bytes> png_from_pasteboard_payloads(const std::optional<Bytes>& png_data,
                                                  const std::vector<std::string>& file_urls) {
  if (png_data && is_png(*png_data)) return *png_data;
  for (const auto& url : file_urls) {
    auto path = file_url_path(url);
    if (!path) continue;
    if (auto png = read_png_file(*path)) return png;
  }
  return std::nullopt;
}

}  // namespace corvane_platform_linux::png_from_local_file
