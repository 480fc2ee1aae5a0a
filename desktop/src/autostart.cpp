// Launch at login: an XDG autostart entry that starts the program hidden.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "corvane_core/env.h"
#include "corvane_core/files.h"
#include "corvane_core/logging.h"
#include "corvane_core/storage.h"
#include "corvane_core/text.h"
#include "corvane_desktop/settings_commands.h"

namespace corvane_desktop::settings_commands {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "corvane_desktop::settings_commands";
constexpr std::string_view kEntryName = "Corvane Desktop";
constexpr std::string_view kFileName = "app.corvane.Desktop.desktop";

// Both auto_launch and remove_autostart_entry take the path from here, so writing, reading and
// removing act on the same file.
fs::path entry_path() { return corvane_core::storage::config_dir() / "autostart" / std::string(kFileName); }

// Whether `inner` lies inside `root` (both already resolved).
bool within(const fs::path& inner, const fs::path& root) {
  // The comparison works on names alone and reads no disk, which is why both sides must come in
  // resolved. /r/versions/2 against /r/versions gives "2" and passes; /r/other gives "../other"
  // and fails. Equal paths give "." and count as inside.
  auto rel = inner.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// An unset HOME gives an empty path. install_root_program has to test for that, because appending
// to an empty path yields a relative link.
fs::path home_dir() {
  const auto home = corvane_core::env::raw("HOME");
  return home ? fs::path(*home) : fs::path();
}

// The program of an install root (<root>/versions/<name>/bin/corvane-desktop
// running, <root>/current linking into <root>/versions), never the
// versioned path: a later update removes that folder.
std::optional<fs::path> install_root_program(const fs::path& exe) {
  // For /opt/c/versions/2/bin/corvane-desktop the steps up give /opt/c/versions/2/bin,
  // /opt/c/versions/2 and /opt/c/versions, and the root is /opt/c. The version folder may have any
  // name; the other three names must match.
  const fs::path bin = exe.parent_path();
  const fs::path version = bin.parent_path();
  const fs::path versions = version.parent_path();
  if (exe.filename() != "corvane-desktop" || bin.filename() != "bin" || versions.filename() != "versions") {
    return std::nullopt;
  }
  const fs::path root = versions.parent_path();
  std::error_code ec;
  // A plain directory called current does not qualify: only a link can move to another version
  // while the registered path stays the same.
  if (!fs::is_symlink(root / "current", ec)) return std::nullopt;
  const fs::path current = fs::canonical(root / "current", ec);
  if (ec || !within(current, fs::canonical(versions, ec))) return std::nullopt;
  // The link in the user's bin folder is preferred, but only if it resolves to something under
  // this same root; a missing link or one into another install falls through to root/current. The
  // link itself is returned, since its resolved form could name a versioned folder.
  const fs::path link = home_dir() / ".local" / "bin" / "corvane-desktop";
  const fs::path resolved = fs::canonical(link, ec);
  if (!ec && !home_dir().empty() && within(resolved, fs::canonical(root, ec))) return link;
  return root / "current" / "bin" / "corvane-desktop";
}

std::expected<void, std::string> write_entry(const AutoLaunch& launch) {
  std::error_code ec;
  // All checks, and the building of the text, come before the first write, so a refused path
  // leaves an existing entry as it was.
  if (!launch.program.starts_with('/')) return std::unexpected("app path is not absolute: " + launch.program);
  if (!fs::exists(launch.program, ec)) return std::unexpected("app path doesn't exist: " + launch.program);
  auto text = entry_text(launch.program);
  if (!text) return std::unexpected(text.error());
  const fs::path dir = launch.entry.parent_path();
  if (auto made = corvane_core::files::create_private_dirs(dir); !made) return std::unexpected(made.error().to_string());
  // The temporary name ends in .tmp, not .desktop, so a desktop scanning the folder does not take
  // it for an entry.
  if (auto written = corvane_core::files::replace_file(launch.entry, *text, "." + std::string(kFileName) + ".tmp");
      !written) {
    return std::unexpected(written.error().to_string());
  }
  return {};
}

}  // namespace

std::expected<AutoLaunch, std::string> auto_launch(std::optional<fs::path> exe) {
  std::error_code ec;
  // When a path is passed in, ec is never set and the check below lets it through.
  fs::path running = exe ? *exe : fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  fs::path program = install_root_program(running).value_or(running);
  return AutoLaunch{program.string(), entry_path()};
}

std::expected<std::string, std::string> exec_line(std::string_view program) {
  // A path that cannot be written faithfully is refused, not altered, because a changed path would
  // start something else or nothing.
  const auto refuse = [&] { return std::unexpected("app path is not usable in an autostart entry: " + std::string(program)); };
  if (!corvane_core::text::is_valid_utf8(program)) return refuse();
  std::string quoted = "\"";
  for (char c : program) {
    // Without the cast, a UTF-8 byte such as 0xC3 would be negative where char is signed and would
    // be refused as a control character.
    const auto u = static_cast<unsigned char>(c);
    // "%" starts a field code; control characters cannot stand in a key file line.
    if (c == '%' || u < 0x20 || u == 0x7f) return refuse();
    // Two layers of escaping apply, this one for the quoted argument and the next for the key
    // file. /opt/a$b becomes "/opt/a\$b" here and "/opt/a\\$b" after doubling; a single backslash
    // in the path ends up as four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // The key file's own escape: every backslash doubled.
  std::string value;
  for (char c : quoted) {
    value.push_back(c);
    if (c == '\\') value.push_back('\\');
  }
  return value + " --hidden";
}

std::expected<std::string, std::string> entry_text(std::string_view program) {
  // The program path is the sole variable part of the text. exec_line refuses line breaks, so a
  // path cannot add keys of its own.
  auto exec = exec_line(program);
  if (!exec) return exec;
  return "[Desktop Entry]\nType=Application\nName=" + std::string(kEntryName) + "\nExec=" + *exec +
         "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

std::expected<bool, std::string> get_autostart() {
  auto launch = auto_launch();
  if (!launch) return std::unexpected(launch.error());
  std::error_code ec;
  // The link itself is looked at, not its target, so an entry that is a dangling symlink still
  // counts as present.
  const bool present = fs::symlink_status(launch->entry, ec).type() != fs::file_type::not_found;
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  return present && !ec;
}

std::expected<void, std::string> set_autostart(bool enabled) { return set_autostart_of(std::nullopt, enabled); }

std::expected<void, std::string> set_autostart_of(std::optional<fs::path> exe, bool enabled) {
  auto launch = auto_launch(std::move(exe));
  if (!launch) return std::unexpected(launch.error());
  if (enabled) return write_entry(*launch);
  std::error_code ec;
  // Turning off an entry that does not exist succeeds, so the call can be repeated.
  fs::remove(launch->entry, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  return {};
}

void rewrite_autostart_hidden_args_if_enabled() {
  auto launch = auto_launch();
  if (!launch) {
    corvane_core::logging::warn(kTarget, "[CV-LOGIN] could not open autostart to rewrite --hidden",
                                {{"error", launch.error()}});
    return;
  }
  auto enabled = get_autostart();
  if (!enabled) {
    corvane_core::logging::warn(kTarget, "[CV-LOGIN] could not read autostart to rewrite --hidden",
                                {{"error", enabled.error()}});
    return;
  }
  // An absent entry means launch at login is off, and writing here would turn it back on. When it
  // is present the whole entry is replaced, so the program path is refreshed along with the
  // arguments.
  if (!*enabled) return;
  if (auto r = write_entry(*launch); !r) {
    corvane_core::logging::warn(kTarget, "[CV-LOGIN] could not rewrite autostart --hidden args", {{"error", r.error()}});
  }
}

bool remove_autostart_entry() {
  std::error_code ec;
  // The path comes straight from entry_path, so removal works even when the running program's own
  // path cannot be read. True also covers the case where there was nothing to remove.
  fs::remove(entry_path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    corvane_core::logging::warn(
        kTarget, "could NOT remove the OS launch-at-login entry; it may keep trying to start a removed app at login",
        {{"error", ec.message()}, {"entry", kEntryName}});
    return false;
  }
  corvane_core::logging::info(kTarget, "removed the OS launch-at-login entry", {{"entry", kEntryName}});
  return true;
}

}  // namespace corvane_desktop::settings_commands
