/*
 * Checks that a RefusingFileProvider reports no capabilities and answers its file operations with
 * the error code given at construction, apart from one call with a fixed code.
 */
#include "corvane_host_core/platform/files.h"

#include <gtest/gtest.h>

namespace files_test {
namespace {

using namespace corvane_host_core::traits;
using corvane_proto::fs::FsErrorCode;

TEST(RefusingFileProvider, RefusesEverythingWithItsCode) {
  const RefusingFileProvider p(FsErrorCode::DisabledBySetting);
  EXPECT_FALSE(p.supports_browse());
  EXPECT_FALSE(p.supports_create());
  EXPECT_FALSE(p.supports_delete());
  EXPECT_EQ(p.roots().error(), FsErrorCode::DisabledBySetting);
  EXPECT_EQ(p.list("home", "").error(), FsErrorCode::DisabledBySetting);
  EXPECT_EQ(p.open_for_send("home", "a").error(), FsErrorCode::DisabledBySetting);
  EXPECT_EQ(p.begin_receive("home", "", "a", 1).error(), FsErrorCode::DisabledBySetting);
  EXPECT_EQ(p.create_entry("home", "d", corvane_proto::fs::FsCreateKind::Dir).error(),
            FsErrorCode::DisabledBySetting);
  EXPECT_EQ(p.delete_entry("home", "a").error(), FsErrorCode::DisabledBySetting);
  // This call answers Unsupported whatever code the provider was built with; the second provider
  // below confirms it with a different code.
  EXPECT_EQ(p.create_empty_file_for_windows_viewer_pull("x").error(), FsErrorCode::Unsupported);

  // A second code shows that the refusal comes from the constructor argument and is not a
  // constant.
  const RefusingFileProvider no_user(FsErrorCode::NoInteractiveUser);
  EXPECT_EQ(no_user.roots().error(), FsErrorCode::NoInteractiveUser);
  EXPECT_EQ(no_user.create_empty_file_for_windows_viewer_pull("x").error(), FsErrorCode::Unsupported);
}

}  // namespace
}  // namespace files_test
