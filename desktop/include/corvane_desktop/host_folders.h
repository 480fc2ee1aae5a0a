// The folders the user adds to what this host shares, beside the fixed
// roots: picking one in the system's folder chooser and vetting it,
// listing them, removing one. The list is the stored "host-extra-roots"
// key (corvane_platform_linux::fs_provider); these commands read and write it
// whether or not hosting runs, and a running host reads it again at the
// viewer's next listing.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/channel_sync.h"
#include "corvane_desktop/app.h"
#include "corvane_platform_linux/fs_provider.h"

namespace corvane_desktop::host_commands {

inline constexpr std::string_view FOLDER_CHOOSER_TITLE = "Choose a folder";

inline constexpr std::string_view NOT_A_FOLDER = "That isn't a folder Corvane can open.";
inline constexpr std::string_view FOLDER_DENIED = "Corvane can't share that folder. Choose a different one.";
inline constexpr std::string_view FOLDER_LISTED = "That folder is already in the list.";
inline constexpr std::string_view CHOOSER_CLOSED = "the folder chooser closed unexpectedly";

// The chooser's answer: the chosen folder, or nothing when the user
// cancelled.
using ChosenFolder = std::optional<std::filesystem::path>;

// The folder chooser the command shows. choose() runs on the main thread,
// returns at once and calls `done` exactly once later, or drops it uncalled
// when the chooser went away without an answer.
class FolderChooser {
 public:
  using Done = std::move_only_function<void(ChosenFolder)>;
  virtual ~FolderChooser() = default;
  virtual void choose(const std::string& title, Done done) = 0;
};

// GTK's folder chooser (corvane_platform_linux::folder_chooser).
std::shared_ptr<FolderChooser> gtk_folder_chooser();
// The chooser of this process: GTK's unless another was installed;
// set_folder_chooser(nullptr) goes back to GTK's.
std::shared_ptr<FolderChooser> folder_chooser();
void set_folder_chooser(std::shared_ptr<FolderChooser> chooser);

// Posts the chooser, titled FOLDER_CHOOSER_TITLE, to the main thread; its
// answer goes to `reply` (dropped unsent when the chooser went away). The
// post's refusal as "could not open the folder chooser: {}".
std::expected<void, std::string> pick_folder_on_main_thread(app::App& app,
                                                            corvane_core::channel::OneshotSender<ChosenFolder> reply);

// The command: the chooser, then vet_chosen_folder on the chosen folder.
// Nothing after adding or when the user cancelled, else the error text.
// It waits for the user as long as they take; CHOOSER_CLOSED when the
// chooser answers nothing.
boost::asio::awaitable<std::expected<void, std::string>> add_host_folder(app::App& app);

// Vets `path` against the deny list (the state directories, then the
// system's own trees and the user's secrets) and the current list, and
// appends it: NOT_A_FOLDER, FOLDER_DENIED, FOLDER_LISTED, or
// "could not save the folder: {}". The canonical path is what is stored.
// Every change to the list is made under one process-wide lock, so edits
// that run at the same time all take effect.
std::expected<void, std::string> vet_chosen_folder(const std::filesystem::path& path);
// The same against the deny list given.
std::expected<void, std::string> vet_chosen_folder(const std::filesystem::path& path,
                                                   std::span<const std::filesystem::path> denied);
// The same with the mounted volumes that are served although a denied
// prefix lies above them (a volume under /run/media/$USER): folders inside
// them may be added.
std::expected<void, std::string> vet_chosen_folder(const std::filesystem::path& path,
                                                   std::span<const std::filesystem::path> denied,
                                                   std::span<const std::filesystem::path> exempt);

// One row of the list, serialised with its keys in this order.
struct AddedFolderRow {
  std::string id;       // "added-" + 32 lower-case hex digits
  std::string display;  // the last component (lossy UTF-8), or "Folder"
  bool available = false;  // it still resolves to a folder
  friend bool operator==(const AddedFolderRow&, const AddedFolderRow&) = default;
};

AddedFolderRow added_folder_row(const corvane_platform_linux::fs_provider::ExtraRoot& root);
// The rows in stored order (the order of addition); never fails.
std::vector<AddedFolderRow> host_added_folders();
// [{"id":…,"display":…,"available":…},…], compact.
std::string added_folders_json(std::span<const AddedFolderRow> rows);

// Drops every entry with this id; an unknown id changes nothing and writes
// nothing. "could not save the change: {}" when the write fails.
std::expected<void, std::string> remove_host_folder(std::string_view id);

}  // namespace corvane_desktop::host_commands
