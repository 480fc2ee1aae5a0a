// The bodies of the capture-and-encode and system-audio threads.
//
// Capture, encoding and their pacing are not carried out yet: until they
// are, each thread keeps its channel's sending end, so the loop sees the
// channel open, and ends once the loop has let go of the receiving end.
#include <chrono>
#include <thread>

#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

template <class T>
void hold_until_receiver_gone(const corvane_core::channel::Sender<T>& packets) {
  while (packets.receiver_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

void media_loop(corvane_core::channel::Sender<corvane_host_core::traits::EncodedPacket> packets,
                std::shared_ptr<MediaCtl> ctl, std::optional<ExternalVideo> external) {
  (void)ctl;
  (void)external;
  hold_until_receiver_gone(packets);
}

void audio_loop(corvane_core::channel::Sender<corvane_host_core::audio::EncodedAudio> packets,
                std::shared_ptr<std::atomic<bool>> resend, std::shared_ptr<MediaCtl> ctl) {
  (void)resend;
  (void)ctl;
  hold_until_receiver_gone(packets);
}

}  // namespace corvane_host_runtime::host_runtime
