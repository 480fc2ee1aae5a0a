// A session driver on a virtual clock with the roster of a temporary state
// directory, a recording injector and a viewer peer, and the steps that
// bring a session up. Shared by the driver's test files.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_core/crypto.h"
#include "corvane_core/random.h"
#include "corvane_core/system_random.h"
#include "corvane_core/rosters.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/io/state_roster_store.h"
#include "corvane_host_core/session_driver.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"
#include "corvane_testkit/host_runtime_stub.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/recording_injector.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_peer.h"
#include "corvane_testkit/virtual_clock.h"

namespace driver_test {

namespace sd = corvane_host_core::session_driver;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;
using corvane_proto::ByteView;
using corvane_proto::Value;
using sd::Action;
using sd::Actions;
using sd::Source;

inline corvane_core::crypto::KeyPair make_keys() {
  auto k = corvane_core::crypto::generate_keypair();
  EXPECT_TRUE(k.has_value());
  return std::move(*k);
}

inline sd::HostIdentity identity_of(const corvane_core::crypto::KeyPair& keys) {
  return sd::HostIdentity{"host-1", "Test Host", "Linux", Bytes(keys.private_key.begin(), keys.private_key.end()),
                          Bytes(keys.public_key.begin(), keys.public_key.end())};
}

// A plain frame around a body of elements.
inline Bytes plain(std::uint8_t type, std::vector<Value> items) {
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(items));
}
inline Bytes raw(std::uint8_t type, ByteView body, std::uint8_t flags = 0) {
  return corvane_proto::build_raw_message(type, flags, 0, body);
}

// "TYPE [body]" for a plain frame, "TYPE sealed(n)" for a sealed one.
inline std::string describe_frame(const Bytes& frame) {
  const auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  if (!f) return "malformed";
  std::string name(corvane_proto::msg_type::name(f->header.msg_type));
  if (f->header.flags & corvane_proto::FLAG_ENCRYPTED) return name + " sealed";
  const auto v = corvane_proto::msgpack::read_value(f->body);
  return name + " " + (v ? corvane_proto::msgpack::debug_string(v->value) : "?");
}

// Action names in order, sends as "Send(<route>) <frame>".
inline std::vector<std::string> describe(const Actions& actions) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    if (const auto* s = a.get_if<Action::Send>()) {
      out.push_back("Send(" + s->route.describe() + ") " + describe_frame(s->frame));
    } else {
      out.emplace_back(a.name());
    }
  }
  return out;
}

// Element 0 of a plain frame's array body (the session id of most set-up frames).
inline std::string first_text(const Bytes& frame) {
  const auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  const auto items = corvane_proto::read_body(f->body);
  return corvane_proto::v_string(items->at(0)).value_or("");
}

// CAPABILITIES as the driver builds it for a codec and file bits (the
// driver's configured host version is "").
inline Bytes capabilities(std::string_view codec, std::uint8_t file_caps) {
  return corvane_host_core::control::build_capabilities_with_virtual_removal(true, codec, true, file_caps, false, "");
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest()
      : host_keys(make_keys()),
        driver(identity_of(host_keys), sd::DriverConfig{}, roster, corvane_core::random::system_random()),
        runtime(driver, injector) {
    pair(viewer);
  }

  // Changes one part of the driver's configuration.
  template <class F>
  void configure(F&& change) {
    sd::DriverConfig c = driver.config();
    change(c);
    driver.set_config(std::move(c));
  }

  // Adds (or renews) the viewer as an active paired client of this host.
  static void pair(const corvane_testkit::ViewerPeer& peer) {
    auto r = corvane_core::storage::add_paired_client_with_origin(
        peer.device_id(), peer.public_key_base64(), "Viewer", corvane_core::storage::PairingOrigin::Code);
    ASSERT_TRUE(r.has_value());
  }
  static void set_status(const std::string& id, const std::string& status) {
    auto r = corvane_core::storage::set_paired_client_status(id, status);
    ASSERT_TRUE(r.has_value() && *r);
  }

  Actions feed(const Source& source, ByteView frame) {
    return driver.handle_frame(source, frame, injector, clock.now());
  }

  // AUTH_REQUEST and SESSION_REQUEST on a LAN connection; the session id.
  std::string open_lan(std::uint64_t conn, corvane_testkit::ViewerPeer& peer, std::optional<bool> view_only = {}) {
    feed(Source::lan(conn), peer.auth_request());
    const Actions a = feed(Source::lan(conn), peer.session_request("host-1", view_only));
    EXPECT_FALSE(a.empty());
    if (a.empty()) return {};
    return first_text(a.front().get_if<Action::Send>()->frame);
  }

  // The three handshake messages on `source`; the actions of message 3.
  Actions handshake(const Source& source, corvane_testkit::ViewerPeer& peer, const std::string& sid) {
    const Actions a2 = feed(source, peer.noise_message_1(sid));
    EXPECT_EQ(a2.size(), 1u);
    if (a2.size() != 1) return {};
    EXPECT_TRUE(peer.read_noise_message_2(a2[0].get_if<Action::Send>()->frame));
    return feed(source, peer.noise_message_3());
  }

  std::string establish_lan(std::uint64_t conn, corvane_testkit::ViewerPeer& peer,
                            std::optional<bool> view_only = {}) {
    const std::string sid = open_lan(conn, peer, view_only);
    const Actions a = handshake(Source::lan(conn), peer, sid);
    EXPECT_FALSE(a.empty());
    if (!a.empty()) {
      EXPECT_TRUE(a[0].is<Action::SessionEstablished>());
    }
    return sid;
  }

  std::string establish_relay(corvane_testkit::ViewerPeer& peer, const std::string& sid = "relay-session-1") {
    feed(Source::relay(), plain(mt::SESSION_READY, {Value::str(sid), Value::str(peer.device_id())}));
    const Actions a = handshake(Source::relay(), peer, sid);
    EXPECT_FALSE(a.empty());
    if (!a.empty()) {
      EXPECT_TRUE(a[0].is<Action::SessionEstablished>());
    }
    return sid;
  }

  // CLIENT_INFO with the given switches on the session's source.
  Actions client_info(const Source& source, corvane_testkit::ViewerClientInfo info) {
    return feed(source, corvane_testkit::ViewerPeer::client_info(info));
  }

  corvane_testkit::TempStateDir state;
  corvane_host_core::roster_store::StateRosterStore roster;
  corvane_testkit::VirtualClock clock;
  corvane_testkit::RecordingInjector injector;
  corvane_core::crypto::KeyPair host_keys;
  corvane_testkit::ViewerPeer viewer{"viewer-1"};
  sd::SessionDriver driver;
  corvane_testkit::HostRuntimeStub runtime;
};

}  // namespace driver_test

namespace corvane_host_core::session_driver {
// Readable gtest output for actions and routed frames.
inline void PrintTo(const Action& a, std::ostream* os) {
  *os << ::testing::PrintToString(driver_test::describe(Actions{a}));
}
inline void PrintTo(const RoutedFrame& r, std::ostream* os) {
  *os << r.route.describe() << " " << driver_test::describe_frame(r.frame);
}
}  // namespace corvane_host_core::session_driver
