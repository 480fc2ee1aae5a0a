/*
 * Compares the message type table with a hand-written list of the protocol, in both directions,
 * and then checks the lookups by number. Each text row is split into number, name, sealing and
 * routes; the row must be found in the table, and equal counts of routes and rows show that the
 * table holds nothing extra. A new message type or route must therefore be added in both places.
 */
#include "corvane_proto/message_type.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace message_type_test {
namespace {
namespace mt = corvane_proto::msg_type;

// The protocol's type list as the peers know it: number, name, sealing
// (P plain, S sealed) and every sender>receiver pair (V viewer, H host,
// R relay).
constexpr const char* kWireTable = R"(
1 AUTH_REQUEST P V>R V>H
2 AUTH_RESPONSE P H>V R>V
3 MSG_DEVICE_LIST P V>R R>V
4 SESSION_REQUEST P V>H
5 SESSION_READY P H>V R>H
6 SESSION_END P H>V V>H
7 HEARTBEAT P H>R
8 WOL_REQUEST P V>R
9 AGENT_REGISTER P H>R
10 AGENT_STATUS P R>H
11 MSG_AUDIO_CONFIG_RETRY P R>H
12 WOL_STATUS P R>V
13 MSG_WOL_FORWARD P R>H
14 MSG_WAKE_INFO P H>R
15 MSG_AGENT_SLEEP P H>R
16 MSG_PAIRING_INIT P H>R H>V
17 PAIRING_CONFIRM P V>H
18 MSG_PAIRED_CLIENTS P R>H
19 UNPAIR P H>R
20 UNPAIR_NOTIFY P R>H R>V
21 PAIRED_CLIENT_UPLOAD P H>R
22 UNPAIR_ACK P V>R H>R R>H
23 HOST_INVENTORY P H>R
32 NOISE_HANDSHAKE P V>H H>V
33 VIDEO_FRAME S H>V
34 AUDIO_FRAME S H>V
35 AUDIO_MUTE S V>H
48 KEY_INPUT S V>H
49 MOUSE_INPUT S V>H
51 CONTROL_STATE S V>H
52 REQUEST_SAS S V>H
64 CLIPBOARD S V>H H>V
66 BLOB_OFFER S V>H H>V
67 BLOB_ACCEPT S V>H H>V
68 BLOB_CHUNK S V>H H>V
69 BLOB_ACK S V>H H>V
70 BLOB_DONE S V>H H>V
71 BLOB_ABORT S V>H H>V
72 FS_ROOTS_REQ S V>H
73 FS_ROOTS_RESP S H>V
74 FS_LIST_REQ S V>H
75 FS_LIST_RESP S H>V
76 FS_PULL_REQ S V>H
77 FS_ERROR S H>V
78 MSG_FS_CREATE_REQ S V>H
79 FS_CREATE_RESP S H>V
80 DISPLAY_INFO P H>V
81 MSG_CAPABILITIES P H>V
82 MSG_CONGESTION P R>H
82 MSG_CONGESTION S V>H
83 SELECT_DISPLAY S V>H
84 CLIENT_INFO P V>H
86 CURSOR_SYNC P H>V
87 REQUEST_KEYFRAME S V>H
88 HOST_DESKTOP_STATE P H>V
89 ADD_VIRTUAL_DISPLAY S V>H
90 HOST_CLASS P H>V
91 MSG_UPDATE_AVAILABLE P R>H
92 MSG_EVIDENCE_REQUEST P R>H R>V
93 MSG_FS_DELETE_REQ S V>H
94 FS_DELETE_RESP S H>V
95 HOST_DIRECT_PATHS S H>V
102 REMOVE_VIRTUAL_DISPLAY S V>H
103 VIRTUAL_DISPLAY_STATUS S H>V
112 RELAY_PING P V>R
113 RELAY_PONG P R>V
114 RECEIVER_REPORT S V>H
117 E2E_PING S V>H H>V
118 E2E_PONG S H>V V>H
119 HOST_BUSY P H>V
)";

// The list uses only V, H and R, so the default case stands for R.
mt::Party party(char c) {
  switch (c) {
    case 'V': return mt::Party::Viewer;
    case 'H': return mt::Party::Host;
    default: return mt::Party::Relay;
  }
}

TEST(MessageTypes, TableMatchesTheWireList) {
  std::istringstream lines(kWireTable);
  std::string line;
  std::size_t rows = 0;
  while (std::getline(lines, line)) {
    // The raw string starts with a line break, so the first line read is empty.
    if (line.empty()) continue;
    std::istringstream f(line);
    int number;
    std::string name, sealing;
    f >> number >> name >> sealing;
    const auto want_sealing = sealing == "S" ? mt::Sealing::Sealed : mt::Sealing::Plain;
    // The lookup takes the sealing as well because a number can have two entries: 82 is plain from
    // relay to host and sealed from viewer to host.
    const auto* info = mt::find(static_cast<std::uint8_t>(number), want_sealing);
    ASSERT_NE(info, nullptr) << line;
    EXPECT_EQ(info->name, name) << line;
    std::size_t routes = 0;
    // Reads pairs until the line runs out; in `V>H`, character 0 is the sender and character 2 the
    // receiver.
    for (std::string r; f >> r; ++routes) {
      EXPECT_TRUE(info->sent(party(r[0]), party(r[2]))) << line << " lacks " << r;
    }
    // Each listed route was looked up above, so an equal count rules out others.
    EXPECT_EQ(info->routes().size(), routes) << line << " has routes the list does not";
    ++rows;
  }
  EXPECT_EQ(mt::all().size(), rows) << "the table has entries the list does not";
}

TEST(MessageTypes, LookupsAndRanges) {
  std::set<std::string_view> names;
  for (const auto& m : mt::all()) {
    names.insert(m.name);
    EXPECT_TRUE(mt::known(m.number));
    // Holds for 82 too, since its two entries share one name.
    EXPECT_EQ(mt::name(m.number), m.name);
    // Sealed messages pass between viewer and host only.
    if (m.sealing == mt::Sealing::Sealed) {
      for (const auto& r : m.routes()) {
        EXPECT_NE(r.from, mt::Party::Relay) << m.name;
        EXPECT_NE(r.to, mt::Party::Relay) << m.name;
      }
    }
  }
  EXPECT_EQ(names.size(), mt::all().size() - 1) << "only MSG_CONGESTION appears twice";

  // A number counts as sealed-only when it has no plain entry; 82 has both kinds and so does not.
  EXPECT_TRUE(mt::sealed_only(mt::CLIPBOARD));
  EXPECT_TRUE(mt::sealed_only(mt::VIDEO_FRAME));
  EXPECT_FALSE(mt::sealed_only(mt::MSG_CONGESTION)) << "plain from the relay";
  EXPECT_FALSE(mt::sealed_only(mt::NOISE_HANDSHAKE));
  EXPECT_FALSE(mt::known(0x00));
  // 0x55 is 85, a gap between 84 and 86; asking for its name gives a placeholder text instead of
  // failing.
  EXPECT_FALSE(mt::known(0x55));
  EXPECT_EQ(mt::name(0x55), "UNKNOWN");
}

}  // namespace
}  // namespace message_type_test
