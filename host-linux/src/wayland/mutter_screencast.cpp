/*
 * Ties Mutter's remote-desktop session and display configuration to the PipeWire capture code,
 * with MutterStreamProvider picking the session's stream for a monitor and make_capturer stacking
 * provider, grab source and capturer.
 */
#include "corvane_host_linux/wayland/mutter_screencast.h"

#include "corvane_host_linux/capture.h"

namespace corvane_host_linux::wayland::mutter {

std::expected<std::vector<x11::Monitor>, std::string> MutterStreamProvider::monitors() {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  return mutter::monitors(**bus);
}

std::expected<StreamProvider::Opened, std::string> MutterStreamProvider::open(const x11::Monitor& monitor) {
  auto session = shared_session();
  if (!session) return std::unexpected(session.error());
  const Stream* stream = (*session)->stream_for(monitor.id);
  if (stream == nullptr) return std::unexpected("the session records no monitor " + monitor.name);
  // Holding the session keeps the stream's node in use and lets fault() see it close. Moving the
  // shared pointer leaves the session object in place, so `stream` is still valid on the next
  // line.
  session_ = std::move(*session);
  // The -1 stands for no descriptor: connect_stream then uses the default PipeWire connection and
  // finds the stream by node id.
  return Opened{-1, stream->node_id};
}

// Nothing is reported before open() has succeeded or while the session is live.
std::optional<std::string> MutterStreamProvider::fault() {
  if (!session_ || !session_->closed()) return std::nullopt;
  return session_->fault().value_or("the compositor closed the session");
}

std::unique_ptr<traits::ScreenCapturer> make_capturer() {
  return std::make_unique<capture::X11ScreenCapturer>(
      std::make_unique<PipeWireGrabSource>(std::make_unique<MutterStreamProvider>()));
}

MutterDisplays::MutterDisplays(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

// A failed query yields an empty list and its error text is dropped.
std::vector<x11::Monitor> MutterDisplays::monitors() {
  auto list = mutter::monitors(*bus_);
  return list ? *list : std::vector<x11::Monitor>{};
}

std::expected<std::unique_ptr<MonitorsChangedNotifier>, std::string> MonitorsChangedNotifier::start(
    std::function<void()> on_change) {
  auto bus = session_bus();
  if (!bus) return std::unexpected(bus.error());
  std::unique_ptr<MonitorsChangedNotifier> n(new MonitorsChangedNotifier());
  n->bus_ = *bus;
  n->subscription_ = Bus::subscribe(n->bus_, DISPLAY_CONFIG_NAME, "org.gnome.Mutter.DisplayConfig", "MonitorsChanged",
                                    "/org/gnome/Mutter/DisplayConfig",
                                    [on_change = std::move(on_change)](const std::string&, const std::string&,
                                                                       GVariant*) { on_change(); });
  return n;
}

}  // namespace corvane_host_linux::wayland::mutter
