// The key table and the XTEST injector against a real X server's keymap and
// key state (Xvfb with its default US evdev keymap).
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include <xcb/xcb.h>

#include "corvane_host_linux/xtest.h"
#include "corvane_proto/key_table.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/x_server.h"

namespace input_xvfb_test {
namespace {

using namespace corvane_host_linux;
namespace kt = corvane_proto::key_table;

// The keysyms of every keycode, and the keys and modifiers the server
// holds, read with a connection of the test's own.
class XvfbKeyboard {
 public:
  explicit XvfbKeyboard(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    min_ = setup->min_keycode;
    root_ = xcb_setup_roots_iterator(setup).data->root;
    const int count = setup->max_keycode - min_ + 1;
    auto* map = xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, min_, count), nullptr);
    if (map == nullptr) return;
    per_ = map->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(map));
    std::free(map);
  }
  ~XvfbKeyboard() { xcb_disconnect(c_); }

  bool carries(std::uint8_t keycode, std::uint32_t keysym) const {
    if (keycode < min_ || per_ == 0) return false;
    const std::size_t at = static_cast<std::size_t>(keycode - min_) * per_;
    for (std::size_t i = 0; i < per_ && at + i < keysyms_.size(); ++i) {
      if (keysyms_[at + i] == keysym) return true;
    }
    return false;
  }

  bool key_down(std::uint8_t keycode) const {
    auto* keys = xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr);
    const bool down = keys != nullptr && (keys->keys[keycode / 8] & (1u << (keycode % 8))) != 0;
    std::free(keys);
    return down;
  }

  // QueryPointer's mask: modifiers (bits 0 to 7) and buttons (8 to 12).
  std::uint16_t modifiers() const {
    auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    const std::uint16_t mask = p != nullptr ? p->mask : 0xFFFF;
    std::free(p);
    return mask;
  }

  // Where the pointer is on the root window.
  std::pair<int, int> pointer() const {
    auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    const std::pair<int, int> at = p != nullptr ? std::pair<int, int>{p->root_x, p->root_y} : std::pair{-1, -1};
    std::free(p);
    return at;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  std::uint8_t min_ = 8;
  std::size_t per_ = 0;
  std::vector<xcb_keysym_t> keysyms_;
};

TEST(InputXvfb, TheKeyTableMatchesTheServersUsKeymap) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto x = corvane_testkit::XServer::xvfb(640, 480);
  XvfbKeyboard keyboard(x->display());
  std::set<std::string> differ;
  for (const auto& key : kt::entries()) {
    if (!keyboard.carries(key.x_keycode(), key.keysym)) differ.insert(std::string(key.name));
  }
  // The US evdev keymap gives F13 to F20 launcher keysyms and the Japanese
  // keys none.
  EXPECT_EQ(differ, (std::set<std::string>{"F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "JIS yen",
                                           "JIS underscore", "JIS keypad comma"}));
}

TEST(InputXvfb, ModifiersAskedForAKeyAreLetGoAndHeldKeysReleased) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto x = corvane_testkit::XServer::xvfb(640, 480);
  XvfbKeyboard keyboard(x->display());
  auto opened = input::open_xtest_injector(x->display());
  ASSERT_TRUE(opened) << opened.error().message();
  auto& injector = **opened;

  // The injector's requests reach the server on a connection of their own:
  // what this connection reads is waited for.
  ASSERT_TRUE(injector.inject_key({0, true, 1 | 2 | 4 | 8}));  // 'a' with every modifier
  EXPECT_TRUE(corvane_testkit::eventually([&] { return keyboard.key_down(38) && keyboard.modifiers() == 0; }))
      << "Shift, Control, Alt and Super went up after the key: " << keyboard.modifiers();
  ASSERT_TRUE(injector.inject_key({kt::WIRE_SHIFT, true, 1}));
  EXPECT_TRUE(corvane_testkit::eventually([&] { return keyboard.modifiers() == 1; }))
      << "the viewer's Shift stays down: " << keyboard.modifiers();
  ASSERT_TRUE(injector.inject_mouse({10, 10, corvane_proto::MouseEventType::RightDown, 1, 0, 0}));
  EXPECT_TRUE(corvane_testkit::eventually([&] { return keyboard.modifiers() == (1 | 0x400); }))
      << "and the right button: " << keyboard.modifiers();

  ASSERT_TRUE(injector.release_held_input());
  EXPECT_EQ(injector.input_release_evidence(), (corvane_host_core::traits::InputReleaseEvidence{2, 1, 2, 1}));
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] { return !keyboard.key_down(38) && !keyboard.key_down(50) && keyboard.modifiers() == 0; }))
      << "no key and no button down: " << keyboard.modifiers();

  x->kill();
  auto refused = injector.inject_key({0, true, 0});
  ASSERT_FALSE(refused);
  EXPECT_EQ(corvane_host_core::session::classify_inject_error(refused.error()),
            corvane_host_core::session::InjectReject::SourceCreateFailed);
}

// An injector used once and dropped at once (the host's self test): its
// last requests are handled before its connection goes.
TEST(InputXvfb, AMoveInjectedJustBeforeTheInjectorGoesLands) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  auto x = corvane_testkit::XServer::xvfb(640, 480);
  XvfbKeyboard keyboard(x->display());
  for (int i = 0; i < 20; ++i) {
    const double at = 10.0 + 20.0 * i;
    {
      auto opened = input::open_xtest_injector(x->display());
      ASSERT_TRUE(opened) << opened.error().message();
      ASSERT_TRUE((*opened)->inject_mouse({at, at + 1, corvane_proto::MouseEventType::Move, 0, 0, 0}));
    }
    EXPECT_EQ(keyboard.pointer(), (std::pair<int, int>{static_cast<int>(at), static_cast<int>(at) + 1})) << "move " << i;
  }
}

}  // namespace
}  // namespace input_xvfb_test
