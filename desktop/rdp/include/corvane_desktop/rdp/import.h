// Remote Desktop connection files (.rdp, one "key:type:value" setting a
// line) made into saved profiles: the parser, the import of one file from
// disk, and the rdp_import_file command with its file chooser.
//
// The connection identity (address, user name, domain) is read strictly: a
// damaged identity line or file fails the whole import with one sentence.
// Everything else is lenient: a line that is not understood becomes a
// warning kept with the profile. Passwords are never imported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_desktop/app.h"
#include "corvane_desktop/rdp/profile.h"

namespace corvane_desktop::rdp::import {

using profile::RdpProfile;
using profile::Result;

// The largest file read; the reader takes one byte more to see a larger one.
inline constexpr std::size_t kMaxFileBytes = 1024 * 1024;
inline constexpr std::size_t kMaxValueBytes = 4096;
inline constexpr std::size_t kMaxLineWarnings = 32;
inline constexpr std::size_t kMaxIdentityBytes = 256;

inline constexpr std::string_view kChooserTitle = "Import .rdp file\u2026";
inline constexpr std::string_view kFilterName = "Remote Desktop";
// .rdp in any case, as import_path takes it.
inline constexpr std::string_view kFilterPattern = "*.[rR][dD][pP]";

// What a file set. A later accepted line with the same key replaces what an
// earlier one set; a refused line leaves the earlier value.
struct Imported {
  std::string address;
  std::string username;
  std::optional<std::string> domain;
  std::optional<std::uint16_t> server_port;
  std::uint16_t desktop_width = 0;
  bool width_seen = false;
  std::uint16_t desktop_height = 0;
  bool height_seen = false;
  // Fixed when both width and height were seen, else match_window.
  profile::DesktopSize desktop_size;
  profile::DisplayOptions display;
  std::optional<std::string> gateway_hostname;
  std::optional<std::uint8_t> screen_mode;
  std::optional<std::uint8_t> audio_mode;
  std::optional<bool> redirect_clipboard;
  std::vector<std::string> warnings;
  bool password_seen = false;

  // Adds one line warning: the first 32 are kept, the 33rd becomes one
  // summary line, later ones are dropped.
  void warn(std::string message);
};

// The file's bytes: UTF-16LE after an FF FE mark, else UTF-8 (a leading
// EF BB BF dropped). Fails with one sentence for the user; the address is
// given its server port when it has none of its own.
Result<Imported> parse(std::string_view bytes);

// Runs between the path's own metadata read and its open (tests change the
// file there).
using BeforeOpen = std::function<void()>;

// Reads the .rdp file at `path` (never through a symbolic link, never a
// device or pipe, at most kMaxFileBytes), checks its identity, and saves it
// as a new profile under the profile file's edit lock. Blocks: call on the
// blocking pool.
Result<RdpProfile> import_path(const std::filesystem::path& path, const BeforeOpen& before_open = {});

// The chooser's answer: the chosen file, or nothing when the user cancelled.
using ChosenFile = std::optional<std::filesystem::path>;

// The open-file panel the command shows. choose() runs on the main thread,
// returns at once and calls `done` exactly once later, or drops it uncalled
// when the panel went away without an answer.
class FileChooser {
 public:
  using Done = std::move_only_function<void(ChosenFile)>;
  virtual ~FileChooser() = default;
  virtual void choose(Done done) = 0;
};

// GTK's native file chooser (corvane_platform_linux::file_chooser), titled
// kChooserTitle with the one filter kFilterName for kFilterPattern.
std::shared_ptr<FileChooser> gtk_file_chooser();
// The chooser of this process: GTK's unless another was installed;
// set_file_chooser(nullptr) goes back to GTK's.
std::shared_ptr<FileChooser> file_chooser();
void set_file_chooser(std::shared_ptr<FileChooser> chooser);

inline constexpr std::string_view kPickerFailed = "Could not open the .rdp file picker.";
inline constexpr std::string_view kPickerClosed = "The .rdp file picker closed unexpectedly.";
inline constexpr std::string_view kImportFailed = "Could not import the .rdp file.";

// The command: the given path, or the one the user picks on `app`'s main
// thread (none when they cancel), imported on the blocking pool. It waits
// for the user as long as they take. Without an app no chooser can be
// shown: kPickerFailed.
boost::asio::awaitable<Result<std::optional<RdpProfile>>> rdp_import_file(std::shared_ptr<app::App> app,
                                                                          std::optional<std::string> path);

}  // namespace corvane_desktop::rdp::import
