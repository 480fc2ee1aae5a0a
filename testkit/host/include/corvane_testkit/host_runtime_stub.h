// Plays the host runtime around a SessionDriver in tests: hands it frames,
// ticks and closures, and carries out the returned actions the way the
// runtime does (sends go to an outbox per route; pongs, direct paths,
// virtual-display status and pre-provider refusals are built with the
// driver's outbound builders and sent; input releases go to the injector).
// Everything else is recorded for the test to inspect.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "corvane_host_core/session_driver.h"
#include "corvane_testkit/recording_injector.h"

namespace corvane_testkit {

class HostRuntimeStub {
 public:
  using Source = corvane_host_core::session_driver::Source;
  using Action = corvane_host_core::session_driver::Action;
  using Actions = corvane_host_core::session_driver::Actions;
  using Instant = corvane_host_core::session_driver::Instant;

  HostRuntimeStub(corvane_host_core::session_driver::SessionDriver& driver, RecordingInjector& injector)
      : driver_(driver), injector_(injector) {}

  // Each feeds the driver, carries out what it returns and returns it.
  Actions deliver(const Source& source, corvane_proto::ByteView frame, Instant now);
  Actions tick(Instant now);
  Actions lan_closed(std::uint64_t conn_id);
  Actions relay_closed();

  // Carries out a list in order.
  void apply(const Actions& actions);

  // The frames sent on `route` since the last call, oldest first.
  std::vector<corvane_proto::Bytes> take_sent(const Source& route);
  // Every frame sent, on every route, since the last call.
  std::vector<std::pair<Source, corvane_proto::Bytes>> take_all_sent();

  // What the runtime gathers for SendHostDirectPaths.
  corvane_proto::HostDirectPaths direct_paths;

  // Actions carried out that are not sends, in order.
  std::vector<Action> effects;
  int inputs_counted = 0;
  std::vector<std::string> established;  // session ids

 private:
  void send(std::optional<corvane_host_core::session_driver::RoutedFrame> routed);

  corvane_host_core::session_driver::SessionDriver& driver_;
  RecordingInjector& injector_;
  std::vector<std::pair<Source, corvane_proto::Bytes>> sent_;
};

}  // namespace corvane_testkit
