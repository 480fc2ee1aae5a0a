// The engine's two virtual-channel backends on FreeRDP: the clipboard over
// FreeRDP's cliprdr client, and the sound device "corvane" for its rdpsnd
// client.
#pragma once

#include <freerdp/client/cliprdr.h>
#include <winpr/synch.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane_rdp/audio.h"
#include "corvane_rdp/clipboard.h"

namespace corvane_rdp::session {

// FreeRDP's cliprdr client calls back on its channel's thread; the engine
// thread sets the local text and pumps. One mutex guards the backend and the
// client context it sends through.
class ClipboardChannel {
 public:
  // `wake` is set whenever a callback left work for the next pump.
  ClipboardChannel(bool enabled, bool text_only, std::shared_ptr<clipboard_payload::ClipboardQueue> queue,
                   HANDLE wake);

  void attach(CliprdrClientContext* client);
  void detach(CliprdrClientContext* client);
  void set_enabled(bool enabled);
  void set_local_text(const std::string& text);

  struct Pumped {
    std::vector<std::string> texts;
    std::uint64_t announcements = 0;
  };
  // Drains the backend and sends its messages through the client; nothing
  // while no channel is attached.
  Pumped pump();

 private:
  static ClipboardChannel* of(CliprdrClientContext* client) { return static_cast<ClipboardChannel*>(client->custom); }
  void send(const clipboard::Message& message);
  void woken() { SetEvent(wake_); }

  std::mutex mutex_;
  clipboard::TextClipboard clipboard_;
  CliprdrClientContext* client_ = nullptr;
  HANDLE wake_;
};

// Registers, once per process, the add-in provider that answers "rdpsnd"
// device "corvane" and chains every other add-in to FreeRDP's static ones.
void register_addin_provider();

// The sound device's arguments for a session whose sound goes to `queue`:
// {"sys:corvane", "dev:<id>"}; the id stays valid until release_sound_target.
std::string register_sound_target(std::shared_ptr<audio::AudioQueue> queue);
void release_sound_target(const std::string& device_argument);

}  // namespace corvane_rdp::session
