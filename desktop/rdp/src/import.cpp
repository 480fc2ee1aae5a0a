// .rdp files made into saved profiles.
#include "corvane_desktop/rdp/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "corvane_core/channel.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/text.h"
#include "corvane_desktop/rdp/store.h"
#include "corvane_platform_linux/file_chooser.h"

namespace corvane_desktop::rdp::import {

namespace net = boost::asio;
namespace text = corvane_core::text;

namespace {

std::unexpected<std::string> failure(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

std::string on_line(std::string_view before, std::size_t line, std::string_view after) {
  return std::string(before) + std::to_string(line) + std::string(after);
}

// U+0000..U+001F, U+007F..U+009F in valid UTF-8 text (C1 controls are
// C2 80..C2 9F).
bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0085, for example, is the bytes C2 85. The byte C2 only ever starts a character in valid
    // UTF-8, so the pair cannot be parts of two others.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// The file's content as UTF-8 text, or the sentence why it is not text.
Result<std::string> decode(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) {
    // The mark itself is two bytes, so an odd total means that half a unit is missing at the end.
    if (bytes.size() % 2 != 0) return failure("The .rdp file has incomplete UTF-16 text.");
    const auto* units = reinterpret_cast<const std::uint8_t*>(bytes.data()) + 2;
    auto utf8 = text::utf16le_to_utf8({units, bytes.size() - 2}, text::UnpairedSurrogate::Refuse);
    if (!utf8) return failure("The .rdp file has invalid UTF-16 text.");
    return std::move(*utf8);
  }
  // The mark is dropped, or it would become part of the first key and that setting would not be
  // recognised.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!text::is_valid_utf8(bytes)) return failure("Use a UTF-8 or UTF-16LE .rdp file.");
  return std::string(bytes);
}

// At most one leading "+", then decimal digits only.
std::optional<std::uint64_t> unsigned_decimal(std::string_view s) {
  auto v = text::parse_u64(s);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<std::uint16_t> u16_value(std::string_view type, std::string_view value) {
  if (type != "i") return std::nullopt;
  auto v = unsigned_decimal(value);
  // "70000" is refused here and not cut down to 16 bits.
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

// "0, 2" → {0, 2}: 1 to 16 different numbers.
std::optional<std::vector<std::uint64_t>> monitor_list(std::string_view value) {
  std::vector<std::uint64_t> out;
  std::set<std::uint64_t> seen;
  for (;;) {
    // Without a further comma this is npos, and the substr below then takes the rest of the value.
    const auto comma = value.find(',');
    auto n = unsigned_decimal(text::trim_unicode_whitespace(value.substr(0, comma)));
    // insert reports whether the number was new, so "1,1" refuses the whole list.
    if (!n || !seen.insert(*n).second) return std::nullopt;
    out.push_back(*n);
    // Checked inside the loop, so a long list ends at its seventeenth number.
    if (out.size() > 16) return std::nullopt;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// A keyboard layout number: hexadecimal when the value is eight characters
// starting with "0", starts with "0x", or has a letter; else decimal. Not 0.
std::optional<std::uint32_t> keyboard_layout(std::string_view value) {
  const bool has_letter = std::any_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  // "00000409" has eight characters and a leading zero, so it is read as hexadecimal and gives
  // 1033; "1033" is read as decimal and gives the same layout.
  const bool hex = (value.size() == 8 && value.front() == '0') || value.starts_with("0x") || has_letter;
  std::uint64_t v = 0;
  if (hex) {
    while (value.starts_with("0x")) value.remove_prefix(2);
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    for (char c : value) {
      unsigned digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      v = v * 16 + digit;
      // Checked after each digit: v is at most 32 bits wide before the next multiplication by 16,
      // so the 64-bit value cannot overflow however long the text is.
      if (v > 0xFFFFFFFFu) return std::nullopt;
    }
  } else {
    auto d = unsigned_decimal(value);
    if (!d || *d > 0xFFFFFFFFu) return std::nullopt;
    v = *d;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Raised to 640, lowered to 4096, then rounded down to even.
std::uint16_t adjusted_size(std::uint16_t v) {
  // 1367 becomes 1366, 300 becomes 640 and 5000 becomes 4096. Both limits are even, so the
  // rounding cannot leave the range.
  const std::uint16_t clamped = std::clamp<std::uint16_t>(v, 640, 4096);
  return static_cast<std::uint16_t>(clamped & ~1u);
}

// These keys decide which computer is reached and as whom, so a control character in one refuses
// the file where other bad settings are only skipped.
bool is_identity_key(std::string_view key) { return key == "full address" || key == "username" || key == "domain"; }

// Applies one setting; false when the key, the type or the value is not
// taken.
bool apply(Imported& out, std::string_view key, std::string_view type, std::string_view value, std::size_t line) {
  const bool s = type == "s";
  // Worked out once for all keys and empty unless the type is "i" and the value fits 16 bits.
  const auto number = u16_value(type, value);
  // False for an empty number too, so the branches may read *number once this has passed.
  const auto in = [&](std::uint16_t lo, std::uint16_t hi) { return number && *number >= lo && *number <= hi; };
  if (key == "full address") {
    if (!s || value.empty()) return false;
    // A setting that appears twice is not refused: the later line replaces the earlier one.
    out.address = std::string(value);
  } else if (key == "server port") {
    if (!in(1, 65535)) return false;
    out.server_port = *number;
  } else if (key == "username") {
    if (!s) return false;
    out.username = std::string(value);
  } else if (key == "domain") {
    if (!s) return false;
    out.domain = value.empty() ? std::nullopt : std::optional<std::string>(value);
  } else if (key == "desktopwidth" || key == "desktopheight") {
    if (!in(1, 65535)) return false;
    const bool width = key == "desktopwidth";
    const auto size = adjusted_size(*number);
    // The adjusted size is still used; the warning only tells the user that it differs from the
    // file.
    if (size != *number) {
      out.warn(on_line(width ? "Desktop width on line " : "Desktop height on line ", line,
                       " was adjusted to an even size between 640 and 4096."));
    }
    (width ? out.desktop_width : out.desktop_height) = size;
    (width ? out.width_seen : out.height_seen) = true;
  } else if (key == "screen mode id") {
    if (!in(1, 2)) return false;
    // Kept in two places: the display settings of the profile, and the record of imported options
    // that import_path builds.
    out.display.screen_mode = static_cast<std::uint8_t>(*number);
    out.screen_mode = static_cast<std::uint8_t>(*number);
  } else if (key == "use multimon") {
    if (!in(0, 1)) return false;
    out.display.use_multimon = *number == 1;
  } else if (key == "selectedmonitors") {
    if (!s) return false;
    auto monitors = monitor_list(value);
    if (!monitors) return false;
    out.display.selected_monitors = std::move(*monitors);
  } else if (key == "desktopscalefactor") {
    if (!in(100, 500)) return false;
    out.display.desktop_scale_factor = *number;
  } else if (key == "keyboardlayout") {
    if (type != "i") return false;
    // Reads the text itself, because `number` stops at 65535 and a layout may use 32 bits.
    auto layout = keyboard_layout(value);
    if (!layout) return false;
    out.display.keyboard_layout = *layout;
  } else if (key == "audiomode") {
    if (!in(0, 2)) return false;
    // Like the clipboard and gateway settings below, this only goes into the profile's imported
    // options.
    out.audio_mode = static_cast<std::uint8_t>(*number);
  } else if (key == "redirectclipboard") {
    if (!in(0, 1)) return false;
    out.redirect_clipboard = *number == 1;
  } else if (key == "gatewayhostname") {
    if (!s) return false;
    out.gateway_hostname = value.empty() ? std::nullopt : std::optional<std::string>(value);
  } else {
    return false;
  }
  return true;
}

// The server port joined to an address that has no port of its own.
std::string with_port(const std::string& address, std::uint16_t port) {
  // With port 3390, "pc" becomes "pc:3390", "[::1]" becomes "[::1]:3390", and a bare "::1" gets
  // both brackets and port. "pc:3389" and "[::1]:3389" already have a port and stay as they are.
  const auto colons = std::count(address.begin(), address.end(), ':');
  const bool bracketed = address.starts_with('[');
  if (!bracketed && colons == 1) return address;
  if (bracketed && address.find("]:") != std::string::npos) return address;
  if (colons == 0 || bracketed) return address + ":" + std::to_string(port);
  return "[" + address + "]:" + std::to_string(port);
}

// The file behind `path` as at most kMaxFileBytes + 1 bytes, checked to be
// the regular file the path named when it was opened.
Result<std::string> read_file(const std::filesystem::path& path, const BeforeOpen& before_open) {
  constexpr std::string_view kUnreadable = "Could not read the .rdp file.";
  struct stat named {};
  // lstat looks at the link itself, so a symbolic link is told apart here and gets its own
  // sentence.
  if (::lstat(path.c_str(), &named) != 0) return failure(kUnreadable);
  if (!S_ISREG(named.st_mode)) return failure("Choose a regular .rdp file, not a symbolic link.");
  // Runs between the check and the open, the moment in which the path could come to name another
  // file.
  if (before_open) before_open();
  // O_NONBLOCK: a pipe or device swapped in after the check never holds up
  // the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return failure(kUnreadable);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return failure(kUnreadable);
  if (!S_ISREG(opened.st_mode)) return failure("Choose a regular .rdp file.");
  // The same device and inode mean that the file opened is the one checked above.
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    return failure("The .rdp file changed while opening it. Try again.");
  }
  // The extra byte shows an oversized file: it makes the result longer than the limit and parse
  // refuses it. With a buffer of just the limit, the file would be cut off and taken as complete.
  std::string bytes(kMaxFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(kUnreadable);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// `mu` guards the pointer only; a chooser is used after the lock is released.
struct ChooserSlot {
  std::mutex mu;
  std::shared_ptr<FileChooser> chooser;
};

ChooserSlot& chooser_slot() {
  static ChooserSlot slot;
  return slot;
}

class GtkFileChooser final : public FileChooser {
 public:
  // Runs on the main thread: pick_file posts the call there.
  void choose(Done done) override {
    corvane_platform_linux::file_chooser::show_file_chooser(
        {std::string(kChooserTitle), std::string(kFilterName), std::string(kFilterPattern)}, std::move(done));
  }
};

}  // namespace

// Keeps the first kMaxLineWarnings messages, then adds one closing sentence, then drops the rest,
// so a file full of bad lines cannot make the list grow without end. The notes parse adds after
// its loop bypass this limit and are always kept.
void Imported::warn(std::string message) {
  if (warnings.size() < kMaxLineWarnings) {
    warnings.push_back(std::move(message));
  } else if (warnings.size() == kMaxLineWarnings) {
    warnings.emplace_back("Additional unsupported or malformed settings were skipped.");
  }
}

// Reads the settings line by line. A line that cannot be used costs a warning with its number; the
// whole file is refused only for its size, its encoding, a NUL, a control character in an identity
// setting or a missing address.
Result<Imported> parse(std::string_view bytes) {
  if (bytes.size() > kMaxFileBytes) return failure("The .rdp file exceeds the 1 MiB limit.");
  auto decoded = decode(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  const std::string_view content = *decoded;
  // Looked for after decoding, because plain letters in UTF-16 contain zero bytes.
  if (content.find('\0') != std::string_view::npos) return failure("The .rdp file contains invalid text.");

  Imported out;
  std::size_t n = 0;
  std::size_t at = 0;
  while (at < content.size()) {
    // Blank lines count too, so the numbers in the warnings match what an editor shows.
    ++n;
    const auto end = content.find('\n', at);
    std::string_view line = content.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Only a CR directly before the newline is dropped here.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    at = end == std::string_view::npos ? content.size() : end + 1;

    while (line.starts_with(' ')) line.remove_prefix(1);
    if (line.empty()) continue;
    // A line is key, type and value, split at the first two colons only: "full address:s:pc:3390"
    // has the type "s" and the value "pc:3390".
    const auto first = line.find(':');
    const std::string key = text::lower_ascii(text::trim_unicode_whitespace(line.substr(0, first)));
    // Comes before the format check, so a malformed password line is covered as well. Only the
    // fact that there was one is kept; the value is not copied into the result.
    if (key.starts_with("password")) {
      out.password_seen = true;
      continue;
    }
    const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      out.warn(on_line("Malformed setting on line ", n, " was skipped."));
      continue;
    }
    const std::string_view type = line.substr(first + 1, second - first - 1);
    const std::string_view raw = line.substr(second + 1);
    // Looks at the untrimmed value, since trimming would quietly remove a tab at either end.
    if (is_identity_key(key) && has_control_character(raw)) {
      return std::unexpected(on_line("Invalid identity setting on line ", n, "."));
    }
    const std::string_view value = text::trim_unicode_whitespace(raw);
    if (value.size() > kMaxValueBytes) {
      out.warn(on_line("Oversized setting on line ", n, " was skipped."));
      continue;
    }
    // apply does not say which of key, type or value was wrong, so the warning names all cases.
    if (!apply(out, key, type, value, n)) out.warn(on_line("Unsupported or invalid setting on line ", n, " was skipped."));
  }

  if (out.address.empty()) return failure("The .rdp file needs a full address setting.");
  // Joined after the loop because the port line may stand before or after the address line.
  if (out.server_port) out.address = with_port(out.address, *out.server_port);
  // A width without a height, or the reverse, is no usable size, so the default of Imported stays
  // and a warning is added.
  if (out.width_seen && out.height_seen) {
    out.desktop_size = profile::DesktopSize::fixed(out.desktop_width, out.desktop_height);
  } else if (out.width_seen || out.height_seen) {
    out.warnings.emplace_back("Incomplete desktop size was skipped.");
  }
  if (out.password_seen) {
    out.warnings.emplace_back("A stored password was skipped. Enter your password when connecting.");
  }
  return out;
}

// Reads, parses and checks the file, then adds it to the saved profiles under a new id. Nothing is
// written until all the checks have passed, and importing the same file twice gives two profiles.
Result<RdpProfile> import_path(const std::filesystem::path& path, const BeforeOpen& before_open) {
  // The case does not matter, so "PC.RDP" is taken. A file named just ".rdp" has no extension for
  // std::filesystem and is refused.
  if (!text::eq_ignore_ascii_case(path.extension().native(), ".rdp")) return failure("Choose a .rdp file.");
  auto bytes = read_file(path, before_open);
  if (!bytes) return std::unexpected(bytes.error());
  auto parsed = parse(*bytes);
  if (!parsed) return std::unexpected(parsed.error());
  Imported& file = *parsed;

  if (has_control_character(file.address) || has_control_character(file.username) ||
      (file.domain && has_control_character(*file.domain))) {
    return failure("Imported identity fields must contain no control characters.");
  }
  auto address = profile::parse_address(file.address);
  if (!address) return std::unexpected(address.error());
  auto [user, domain] = profile::resolve_identity(file.username, file.domain);
  const auto fits = [](const std::string& s) { return s.size() <= kMaxIdentityBytes && !has_control_character(s); };
  // Measures the host, user and domain as they will be saved, after the address and identity were
  // taken apart, and not the text in the file.
  if (!fits(address->first) || !fits(user) || (domain && !fits(*domain))) {
    return failure("Imported host, username and domain must be at most 256 bytes and contain no control characters.");
  }

  RdpProfile p;
  p.id = profile::new_profile_id();
  const std::string stem = path.stem().native();
  // File names on Linux are plain bytes, so one that is not UTF-8 gives way to the host as the
  // profile's name. This must come before the next line, which moves the host away.
  p.name = text::is_valid_utf8(stem) ? stem : address->first;
  p.host = std::move(address->first);
  p.port = address->second;
  p.username = std::move(user);
  p.domain = std::move(domain);
  p.security = profile::SecurityMode::Auto;
  p.desktop_size = file.desktop_size;
  p.display = std::move(file.display);
  // The file's password was skipped, so there is nothing to remember yet.
  p.remember_password = false;
  profile::ImportedOptions options;
  options.gateway_hostname = std::move(file.gateway_hostname);
  options.screen_mode = file.screen_mode;
  options.audio_mode = file.audio_mode;
  options.redirect_clipboard = file.redirect_clipboard;
  options.warnings = std::move(file.warnings);
  p.imported_options = std::move(options);

  // Taken only for the load, the change and the save. Without it, another edit between load and
  // save would be lost.
  std::lock_guard lock(store::edit_lock());
  auto list = store::load_all();
  if (!list) return std::unexpected(list.error());
  store::upsert(*list, p);
  if (auto saved = store::save_all(*list); !saved) return std::unexpected(saved.error());
  return p;
}

std::shared_ptr<FileChooser> gtk_file_chooser() { return std::make_shared<GtkFileChooser>(); }

// Makes the GTK chooser on first use. The caller shares ownership, so a chooser in use survives
// being replaced by set_file_chooser.
std::shared_ptr<FileChooser> file_chooser() {
  auto& slot = chooser_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.chooser) slot.chooser = gtk_file_chooser();
  return slot.chooser;
}

void set_file_chooser(std::shared_ptr<FileChooser> chooser) {
  auto& slot = chooser_slot();
  std::lock_guard lock(slot.mu);
  // A null chooser empties the slot, and the next file_chooser call makes the GTK one again.
  slot.chooser = std::move(chooser);
}

namespace {

// The chooser on the main thread; its answer, or why there is none.
net::awaitable<Result<ChosenFile>> pick_file(std::shared_ptr<app::App> app) {
  // The sender travels with the callback, and this coroutine waits on the receiver without
  // blocking its thread.
  auto [tx, rx] = corvane_core::channel::oneshot<ChosenFile>();
  auto chooser = file_chooser();
  // The posted job holds the chooser and the sender. It is mutable because both lambdas move the
  // sender on.
  const bool posted = app && app->run_on_main_thread([chooser, reply = std::move(tx)]() mutable {
    chooser->choose([reply = std::move(reply)](ChosenFile file) mutable { (void)reply.send(std::move(file)); });
  });
  if (!posted) co_return failure(kPickerFailed);
  auto answer = co_await rx.async_recv();
  // No answer arrives when the callback was destroyed without being called; a cancelled choice is
  // an answer with no path in it.
  if (!answer) co_return failure(kPickerClosed);
  co_return std::move(*answer);
}

net::awaitable<Result<RdpProfile>> import_on_pool(std::filesystem::path path) {
  auto job = [path = std::move(path)] { return import_path(path); };
  std::optional<Result<RdpProfile>> imported;
  try {
    // An exception from the import or the pool ends as kImportFailed instead of leaving the
    // coroutine.
    imported.emplace(co_await corvane_core::runtime::spawn_blocking(job));
  } catch (...) {
    imported.reset();
  }
  if (!imported) co_return failure(kImportFailed);
  co_return std::move(*imported);
}

}  // namespace

// Imports the given path, or the one the user picks when there is none. The result has three
// forms: a profile, an empty optional when the user chose nothing, and an error sentence.
net::awaitable<Result<std::optional<RdpProfile>>> rdp_import_file(std::shared_ptr<app::App> app,
                                                                   std::optional<std::string> path) {
  ChosenFile chosen;
  if (path) {
    // With a path given no chooser is shown, so `app` is not needed.
    chosen.emplace(std::move(*path));
  } else {
    auto picked = co_await pick_file(std::move(app));
    if (!picked) co_return std::unexpected(picked.error());
    chosen = std::move(*picked);
  }
  if (!chosen) co_return std::optional<RdpProfile>{};
  auto imported = co_await import_on_pool(std::move(*chosen));
  if (!imported) co_return std::unexpected(imported.error());
  co_return std::optional<RdpProfile>(std::move(*imported));
}

}  // namespace corvane_desktop::rdp::import
