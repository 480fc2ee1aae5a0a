// A first start's identity work, as the application does it, in the state
// directory under $XDG_CONFIG_HOME:
//   identity_first_run host-first     host device id, host key pair, then the
//                                     viewer identity (seeded from the host's)
//   identity_first_run viewer-first   the viewer identity (minted), then the
//                                     host device id and key pair
// Prints "device-id", "client-device-id", "host-public" and "client-public"
// lines and exits 0, or prints the error and exits 1. Log lines go to stderr.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "corvane_core/base64.h"
#include "corvane_core/identity.h"
#include "corvane_core/logging.h"

namespace {
namespace st = corvane_core::storage;
namespace cr = corvane_core::crypto;
namespace lg = corvane_core::logging;

class StderrSink final : public lg::Sink {
 public:
  void write(const lg::Record& record) override {
    std::cerr << lg::level_name(record.level) << " " << record.line() << std::endl;
  }
};

[[noreturn]] void fail(const std::string& what, const corvane_core::IoError& e) {
  std::cout << "error " << what << ": " << e.to_string() << std::endl;
  std::exit(1);
}

void host_identity() {
  auto id = st::get_or_create_device_id();
  if (!id) fail("device id", id.error());
  auto kp = cr::load_or_generate_keypair();
  if (!kp) fail("host keypair", kp.error());
  std::cout << "device-id " << *id << "\n"
            << "host-public " << corvane_core::base64::encode(kp->public_key) << std::endl;
}

void viewer_identity() {
  auto id = st::get_or_create_client_device_id();
  if (!id) fail("client identity", id.error());
  auto kp = cr::load_or_generate_client_keypair();
  if (!kp) fail("client keypair", kp.error());
  std::cout << "client-device-id " << *id << "\n"
            << "client-public " << corvane_core::base64::encode(kp->public_key) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  lg::add_sink(std::make_shared<StderrSink>());
  const std::string order = argc > 1 ? argv[1] : "";
  if (order == "host-first") {
    host_identity();
    viewer_identity();
  } else if (order == "viewer-first") {
    viewer_identity();
    host_identity();
  } else {
    std::cout << "usage: identity_first_run host-first|viewer-first" << std::endl;
    return 64;
  }
  return 0;
}
