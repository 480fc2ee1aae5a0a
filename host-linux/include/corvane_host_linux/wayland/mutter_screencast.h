// GNOME's screen for the host: the PipeWire streams of Mutter's shared
// remote-desktop session as the capturer's stream provider, the monitors
// of DisplayConfig as the display list and geometry, and its
// MonitorsChanged signal as the display-change notices.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_host_core/platform/displays.h"
#include "corvane_host_linux/display.h"
#include "corvane_host_linux/wayland/bus.h"
#include "corvane_host_linux/wayland/mutter.h"
#include "corvane_host_linux/wayland/pipewire_grab.h"

namespace corvane_host_linux::wayland::mutter {

namespace traits = corvane_host_core::traits;

class MutterStreamProvider final : public StreamProvider {
 public:
  std::string_view label() const override { return "GNOME ScreenCast"; }
  std::expected<std::vector<x11::Monitor>, std::string> monitors() override;
  std::expected<Opened, std::string> open(const x11::Monitor& monitor) override;
  void close() override { session_.reset(); }
  std::optional<std::string> fault() override;

 private:
  std::shared_ptr<RemoteSession> session_;
};

// A capturer on Mutter's streams.
std::unique_ptr<traits::ScreenCapturer> make_capturer();

// The displays as DisplayConfig reports them (ids from the connectors,
// names and main display as on X11); the cursor where the running capture's
// stream last put it (last_stream_cursor), unknown while none runs.
class MutterDisplays final : public display::MonitorListDisplays {
 public:
  explicit MutterDisplays(std::shared_ptr<Bus> bus);
  std::optional<std::pair<double, double>> cursor_position() override { return last_stream_cursor(); }

 private:
  std::vector<x11::Monitor> monitors() override;
  std::shared_ptr<Bus> bus_;
};

// Calls `on_change` (on the bus thread) each time Mutter reports a
// monitor change, while it lives.
class MonitorsChangedNotifier {
 public:
  static std::expected<std::unique_ptr<MonitorsChangedNotifier>, std::string> start(std::function<void()> on_change);

 private:
  MonitorsChangedNotifier() = default;
  std::shared_ptr<Bus> bus_;
  Bus::Subscription subscription_;
};

}  // namespace corvane_host_linux::wayland::mutter
