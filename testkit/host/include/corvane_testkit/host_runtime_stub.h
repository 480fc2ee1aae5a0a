// Plays the host runtime around a SessionDriver in tests: hands it frames,
// ticks and closures, and carries out the returned actions the way the
// runtime does (sends go to an outbox per route; pongs, direct paths,
// virtual-display status and pre-provider refusals are built with the
// driver's outbound builders and sent; input releases go to the injector; a
// tailnet verify request asks the verifier about the connection's peer
// address and hands the answers back to the driver). Everything else is
// recorded for the test to inspect.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_host_core/session_driver.h"
#include "corvane_host_core/tailscale_whois.h"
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

  // The operator's decision on the held confirm; a tailnet hold's fresh
  // verifier answer is asked for the held route's peer address.
  std::optional<Actions> decide(bool approve, Instant now);

  // Carries out a list in order (`now` for what it hands back to the driver).
  void apply(const Actions& actions, Instant now);

  // The frames sent on `route` since the last call, oldest first.
  std::vector<corvane_proto::Bytes> take_sent(const Source& route);
  // Every frame sent, on every route, since the last call.
  std::vector<std::pair<Source, corvane_proto::Bytes>> take_all_sent();

  // What the runtime gathers for SendHostDirectPaths.
  corvane_proto::HostDirectPaths direct_paths;

  // Where TailnetVerifyRequest goes (none: it is only recorded), and the
  // peer address of each LAN connection.
  corvane_host_core::tailscale_whois::TailnetVerifier* verifier = nullptr;
  std::map<std::uint64_t, corvane_core::ip::Endpoint> peer_addresses;

  // Actions carried out that are not sends, in order; what a tailnet verify
  // request leads to follows the request.
  std::vector<Action> effects;
  int inputs_counted = 0;
  std::vector<std::string> established;  // session ids

 private:
  void send(std::optional<corvane_host_core::session_driver::RoutedFrame> routed);
  void verify_tailnet(const corvane_host_core::session_driver::Action::TailnetVerifyRequest& request, Instant now);
  std::optional<corvane_host_core::tailscale_whois::VerifyAnswer> recheck(const Source& route);

  corvane_host_core::session_driver::SessionDriver& driver_;
  RecordingInjector& injector_;
  std::vector<std::pair<Source, corvane_proto::Bytes>> sent_;
};

}  // namespace corvane_testkit
