// corvane-desktop: the start-up steps in their order, then the application.
#include <openssl/ssl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "corvane_core/crash.h"
#include "corvane_core/logging.h"
#include "corvane_desktop/relocate.h"
#include "corvane_desktop/shell.h"
#include "corvane_desktop/startup.h"
#include "corvane_ssh_tunnel/io/askpass.h"

int main(int argc, char** argv) {
  // ssh runs this program as its password helper for a tunnel: answer that
  // one request and leave, before any log, toolkit or single-instance step.
  if (const auto code = corvane_ssh_tunnel::askpass::handle_askpass()) return *code;
  namespace startup = corvane_desktop::startup;
  const std::vector<std::string> args(argv, argv + argc);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--version") {
      std::printf("%.*s\n", static_cast<int>(startup::version().size()), startup::version().data());
      return 0;
    }
  }
  const bool automation = corvane_desktop::shell::take_test_seam(args);
  if (OPENSSL_init_ssl(0, nullptr) != 1) {
    std::fprintf(stderr, "corvane-desktop: installing the default cryptography provider failed\n");
    return 1;
  }
  startup::install_host_version();
  auto log = startup::open_log(startup::log_dir());
  if (!log) {
    std::fprintf(stderr, "corvane-desktop: %s\n", log.error().c_str());
    return 1;
  }
  corvane_core::crash::install(log->fd);
  startup::start_logging(*log);
  startup::log_started(*log);
  if (automation) corvane_core::logging::warn(startup::LOG_TARGET, "TEST SEAM ACTIVE: automation allowed (--automation)");
  corvane_desktop::relocate::relocate_if_needed();
  corvane_desktop::shell::Options options;
  options.automation = automation;
  return corvane_desktop::shell::run(argc, argv, options);
}
