#include "corvane_testkit/web_context.h"

#include "corvane_platform_linux/webview.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

std::expected<void, std::string> init_web_context() {
  // Removed after the context's outcome at exit, when no test can open a window any more.
  static const TempDir folder;
  static const std::expected<void, std::string> made =
      corvane_platform_linux::webview::init({folder.path(), {}, {}, false, {}});
  return made;
}

}  // namespace corvane_testkit
