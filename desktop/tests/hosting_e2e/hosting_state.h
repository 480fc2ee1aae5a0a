// The application-data directory every hosting test of this program
// shares: the host runtime fixes the process's state directory at its first
// start, so it is made once, set as the state directory before the first
// test, and kept until the program ends.
#pragma once

#include <filesystem>

#include "corvane_core/storage.h"
#include "corvane_testkit/temp_dir.h"

namespace hosting_state {

inline const std::filesystem::path& app_data_dir() {
  static const std::filesystem::path dir = [] {
    static corvane_testkit::TempDir root;
    auto path = root.path() / "data" / "corvane-desktop";
    corvane_core::storage::set_state_dir(path);
    return path;
  }();
  return dir;
}

}  // namespace hosting_state
