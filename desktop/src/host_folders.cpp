// The shared-folder commands.
#include "corvane_desktop/host_folders.h"

#include <mutex>

#include "corvane_core/channel.h"
#include "corvane_core/json.h"
#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_platform_linux/files.h"
#include "corvane_platform_linux/folder_chooser.h"

namespace corvane_desktop::host_commands {

namespace net = boost::asio;
namespace fsp = corvane_platform_linux::fs_provider;
namespace logging = corvane_core::logging;
namespace channel = corvane_core::channel;

namespace {

constexpr std::string_view kFoldersTarget = "corvane_desktop::host_commands";

class GtkFolderChooser final : public FolderChooser {
 public:
  void choose(const std::string& title, Done done) override {
    corvane_platform_linux::folder_chooser::show_folder_chooser(title, std::move(done));
  }
};

// Holds the chooser in use, null until one is first asked for or set. `mu` guards the pointer, not
// the calls made on the chooser.
struct ChooserSlot {
  std::mutex mu;
  std::shared_ptr<FolderChooser> chooser;
};

ChooserSlot& chooser_slot() {
  // A function-local static is built on first use, and the language makes that first use safe
  // between threads.
  static ChooserSlot slot;
  return slot;
}

// Every read-change-write of the stored list holds this lock.
std::mutex& folder_edits() {
  static std::mutex mu;
  return mu;
}

// AlreadyShared leaves the switch for the last return, which also gives a value outside the listed
// cases an answer.
std::string_view refusal_text(fsp::AddRefusal refusal) {
  switch (refusal) {
    case fsp::AddRefusal::NotAFolder:
      return NOT_A_FOLDER;
    case fsp::AddRefusal::DenyListed:
      return FOLDER_DENIED;
    case fsp::AddRefusal::AlreadyShared:
      break;
  }
  return FOLDER_LISTED;
}

}  // namespace

std::shared_ptr<FolderChooser> gtk_folder_chooser() { return std::make_shared<GtkFolderChooser>(); }

// Returns its own share of the chooser, so one already handed out stays alive when
// set_folder_chooser replaces it.
std::shared_ptr<FolderChooser> folder_chooser() {
  auto& slot = chooser_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.chooser) slot.chooser = gtk_folder_chooser();
  return slot.chooser;
}

// Setting null restores the default: the next folder_chooser() call finds the slot empty and makes
// the GTK one.
void set_folder_chooser(std::shared_ptr<FolderChooser> chooser) {
  auto& slot = chooser_slot();
  std::lock_guard lock(slot.mu);
  slot.chooser = std::move(chooser);
}

std::expected<void, std::string> pick_folder_on_main_thread(app::App& app,
                                                            channel::OneshotSender<ChosenFolder> reply) {
  auto chooser = folder_chooser();
  // The posted step owns all it needs, since this function has returned by the time it may run.
  // The sender moves on from here into the chooser's callback; if either is destroyed uncalled,
  // the sender goes with it and the waiting receiver sees a closed channel.
  const bool posted = app.run_on_main_thread([chooser, reply = std::move(reply)]() mutable {
    // The result of the send is dropped on purpose, as the waiting command may be gone by the time
    // the user chooses.
    chooser->choose(std::string(FOLDER_CHOOSER_TITLE),
                    [reply = std::move(reply)](ChosenFolder chosen) mutable { (void)reply.send(std::move(chosen)); });
  });
  if (!posted) return std::unexpected(std::string("could not open the folder chooser: the main loop has ended"));
  return {};
}

// Opens the chooser, waits for the answer and passes a chosen path on to be checked and stored.
// The list's lock is not held during the wait, so a dialog left open does not block other edits.
net::awaitable<std::expected<void, std::string>> add_host_folder(app::App& app) {
  auto [tx, rx] = channel::oneshot<ChosenFolder>();
  if (auto posted = pick_folder_on_main_thread(app, std::move(tx)); !posted) co_return posted;
  auto answer = co_await rx.async_recv();
  // Two layers are unwrapped here. An empty outer value means the sender was dropped unanswered,
  // which is an error.
  if (!answer) co_return std::unexpected(std::string(CHOOSER_CLOSED));
  // An answer without a folder means that nothing was chosen: it succeeds and leaves the list as
  // it was.
  if (!*answer) co_return std::expected<void, std::string>{};
  co_return vet_chosen_folder(**answer);
}

std::expected<void, std::string> vet_chosen_folder(const std::filesystem::path& path) {
  // The deny list and the volume exemptions the host's provider serves by.
  const corvane_platform_linux::files::LinuxFiles files;
  // `files` lives until this call returns, so the spans over its lists stay valid throughout.
  return vet_chosen_folder(path, files.deny_list(), files.exempt());
}

// The same check with an empty exemption list, so `denied` applies without exceptions.
std::expected<void, std::string> vet_chosen_folder(const std::filesystem::path& path,
                                                   std::span<const std::filesystem::path> denied) {
  return vet_chosen_folder(path, denied, {});
}

std::expected<void, std::string> vet_chosen_folder(const std::filesystem::path& path,
                                                   std::span<const std::filesystem::path> denied,
                                                   std::span<const std::filesystem::path> exempt) {
  // Held from the read to the write. Without it two adds could both read a list of two, each write
  // three, and the later write would drop the other's folder.
  std::lock_guard lock(folder_edits());
  auto roots = fsp::read_extra_roots();
  // The current roots go in so that a folder already shared can be refused. On success the result
  // is the entry to store, not merely a yes.
  auto root = fsp::check_addable(path, denied, roots, exempt);
  if (!root) return std::unexpected(std::string(refusal_text(root.error())));
  // The stored list is JSON text: a path that is not UTF-8 cannot be kept
  // in it, and storing the others would silently lose this one.
  if (!corvane_core::text::is_valid_utf8(root->path.native())) {
    return std::unexpected(std::string("could not save the folder: its path is not UTF-8 text"));
  }
  roots.push_back(std::move(*root));
  logging::info(kFoldersTarget, "[CV-HOST-FS] a folder was added", {{"added_folders", roots.size()}});
  if (auto saved = fsp::write_extra_roots(roots); !saved) {
    return std::unexpected("could not save the folder: " + saved.error().to_string());
  }
  return {};
}

AddedFolderRow added_folder_row(const fsp::ExtraRoot& root) {
  // Availability is looked up now, so a row describes the moment it was built and goes stale if
  // the folder comes or goes.
  return AddedFolderRow{root.id, fsp::extra_root_display(root.path), fsp::extra_root_is_available(root)};
}

// Only reads the list, so it does not take the edit lock.
std::vector<AddedFolderRow> host_added_folders() {
  std::vector<AddedFolderRow> rows;
  for (const auto& root : fsp::read_extra_roots()) rows.push_back(added_folder_row(root));
  return rows;
}

std::string added_folders_json(std::span<const AddedFolderRow> rows) {
  using corvane_core::json::Json;
  Json list = Json::array();
  for (const auto& row : rows) {
    Json item = Json::object();
    item["id"] = row.id;
    item["display"] = row.display;
    item["available"] = row.available;
    list.push_back(std::move(item));
  }
  auto text = corvane_core::json::dump_compact(list);
  // If the rows cannot be written as JSON the answer is "[]", the same text as for an empty list,
  // so the page still gets an array it can parse.
  return text ? *text : std::string("[]");
}

std::expected<void, std::string> remove_host_folder(std::string_view id) {
  std::lock_guard lock(folder_edits());
  auto roots = fsp::read_extra_roots();
  const auto before = roots.size();
  // Removal goes by the stored id, not the path, so a folder that is no longer available can be
  // removed too.
  std::erase_if(roots, [&](const fsp::ExtraRoot& root) { return root.id == id; });
  // An unknown id succeeds without a write. Removing the same folder twice therefore gives no
  // error the second time.
  if (roots.size() == before) return {};
  logging::info(kFoldersTarget, "[CV-HOST-FS] a folder was removed", {{"added_folders", roots.size()}});
  if (auto saved = fsp::write_extra_roots(roots); !saved) {
    return std::unexpected("could not save the change: " + saved.error().to_string());
  }
  return {};
}

}  // namespace corvane_desktop::host_commands
