// Stand-ins for the Linux clipboard's two system sides: a pasteboard held
// in memory (other applications "copy" onto it, the provider writes to it)
// and a main thread that runs posted work at once, or holds it while
// stalled. Header-only; include it from tests that link
// corvane_platform_linux.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_platform_linux/clipboard.h"
#include "corvane_platform_linux/main_loop.h"

namespace corvane_testkit {

class FakeMainThread final : public corvane_platform_linux::main_loop::MainThread {
 public:
  using Work = std::move_only_function<void()>;

  // While stalled, posted work waits for run_pending().
  void set_stalled(bool stalled) {
    std::lock_guard lock(mu_);
    stalled_ = stalled;
  }
  // Pretends the caller is on the main thread.
  void set_current(bool current) {
    std::lock_guard lock(mu_);
    current_ = current;
  }
  // Runs what was held; returns how many.
  std::size_t run_pending() {
    std::deque<Work> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& w : held) w();
    return held.size();
  }
  std::size_t posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }

  bool is_current() override {
    std::lock_guard lock(mu_);
    return current_;
  }
  void post(Work work) override {
    {
      std::lock_guard lock(mu_);
      ++posts_;
      if (stalled_) {
        held_.push_back(std::move(work));
        return;
      }
    }
    work();
  }

 private:
  mutable std::mutex mu_;
  bool stalled_ = false;
  bool current_ = false;
  std::size_t posts_ = 0;
  std::deque<Work> held_;
};

class FakePasteboard final : public corvane_platform_linux::clipboard::Pasteboard {
 public:
  using Bytes = corvane_platform_linux::clipboard::Bytes;

  // Another application copies: these targets with these bytes (a text
  // target's bytes are the text).
  void copy(std::map<std::string, Bytes> targets, std::vector<std::string> order = {}) {
    std::lock_guard lock(mu_);
    if (order.empty()) {
      for (const auto& [name, bytes] : targets) order.push_back(name);
    }
    targets_ = std::move(targets);
    order_ = std::move(order);
    own_ = false;
    ++count_;
  }
  static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

  std::vector<std::string> types() const {
    std::lock_guard lock(mu_);
    return order_;
  }
  std::optional<Bytes> target(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = targets_.find(name);
    if (it == targets_.end()) return std::nullopt;
    return it->second;
  }
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // What the provider asked for since the last call, in order: "types",
  // "bytes <target>", "text".
  std::vector<std::string> take_requests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }

  std::int64_t change_count() override {
    std::lock_guard lock(mu_);
    return count_;
  }
  // As GTK's pasteboard once `count_anywhere` is set: the count from any
  // thread.
  void set_count_anywhere(bool on) {
    std::lock_guard lock(mu_);
    count_anywhere_ = on;
  }
  std::optional<std::int64_t> change_count_from_any_thread() override {
    std::lock_guard lock(mu_);
    if (!count_anywhere_) return std::nullopt;
    return count_;
  }
  void request_types(std::move_only_function<void(std::vector<std::string>)> done) override {
    note("types");
    done(types());
  }
  void request_bytes(std::string_view type, std::move_only_function<void(std::optional<Bytes>)> done) override {
    note("bytes " + std::string(type));
    done(target(std::string(type)));
  }
  void request_text(std::move_only_function<void(std::optional<std::string>)> done) override {
    note("text");
    auto t = target(std::string(corvane_platform_linux::clipboard::TEXT_TYPE));
    if (!t) {
      done(std::nullopt);
      return;
    }
    done(std::string(t->begin(), t->end()));
  }
  std::int64_t write(const corvane_core::platform::ClipboardItem& item, bool sensitive) override {
    namespace cb = corvane_platform_linux::clipboard;
    std::map<std::string, Bytes> t;
    if (const auto* text = std::get_if<corvane_core::platform::ClipboardText>(&item)) {
      t[std::string(cb::TEXT_TYPE)] = bytes(text->text);
    } else {
      t[std::string(cb::PNG_TYPE)] = std::get<corvane_core::platform::ClipboardImage>(item).png;
    }
    t[std::string(cb::ORIGIN_TYPE)] = bytes("1");
    if (sensitive) {
      t[std::string(cb::CONCEALED_TYPE)] = {};
      t[std::string(cb::TRANSIENT_TYPE)] = {};
      t[std::string(cb::PASSWORD_HINT_TYPE)] = bytes("secret");
    }
    std::lock_guard lock(mu_);
    order_.clear();
    for (const auto& [name, b] : t) order_.push_back(name);
    targets_ = std::move(t);
    own_ = true;
    ++writes_;
    return ++count_;
  }
  std::int64_t write_uris(const std::vector<std::string>& uris) override {
    namespace cb = corvane_platform_linux::clipboard;
    std::map<std::string, Bytes> t;
    t[std::string(cb::URI_LIST_TYPE)] = bytes(cb::uri_list_text(uris));
    t[std::string(cb::GNOME_FILES_TYPE)] = bytes(cb::gnome_files_text(uris));
    t[std::string(cb::ORIGIN_TYPE)] = bytes("1");
    std::lock_guard lock(mu_);
    order_.clear();
    for (const auto& [name, b] : t) order_.push_back(name);
    targets_ = std::move(t);
    own_ = true;
    ++writes_;
    return ++count_;
  }
  bool clear_if_token(std::int64_t token) override {
    std::lock_guard lock(mu_);
    if (!own_ || count_ != token) return false;
    targets_.clear();
    order_.clear();
    own_ = false;
    ++count_;
    return true;
  }

 private:
  void note(std::string request) {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }

  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::map<std::string, Bytes> targets_;
  std::vector<std::string> order_;
  std::int64_t count_ = 0;
  bool count_anywhere_ = false;
  bool own_ = false;
  int writes_ = 0;
};

}  // namespace corvane_testkit
