// The keep-awake hold of a hosting session: one hold, owned by the thread
// "cv-keep-awake", taken at the first acquire() and given up at the next
// release(). Callers never wait: acquire() and release() only queue a
// request for the owner thread.
//
//   auto keep = KeepAwake::spawn_with(platform.keep_awake());
//   keep.acquire();   // a session is established
//   keep.release();   // it ended
//
// There is no counting: any number of acquire() calls hold one hold, one
// release() drops it. Dropping the handle ends the owner thread, which
// gives up a hold it still has (without a log line), and waits for it.
#pragma once

#include <memory>
#include <thread>

#include "corvane_core/channel_sync.h"
#include "corvane_host_core/platform/keep_awake.h"

namespace corvane_host_core::keep_awake {

class KeepAwake {
 public:
  // Starts the owner thread with `backend`. A refused thread is fatal (the
  // process stops with "spawn keep-awake thread").
  static KeepAwake spawn_with(std::unique_ptr<traits::KeepAwakeBackend> backend);

  KeepAwake(KeepAwake&&) noexcept = default;
  KeepAwake& operator=(KeepAwake&&) noexcept = default;
  ~KeepAwake() = default;

  // Neither waits; both do nothing once the owner thread has ended.
  void acquire();
  void release();

 private:
  // The request channel and the thread it feeds; going, it closes the
  // channel and joins the thread.
  struct Owner {
    corvane_core::channel::Sender<bool> tx;
    std::thread thread;
    ~Owner();
  };
  explicit KeepAwake(std::unique_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::unique_ptr<Owner> owner_;
};

}  // namespace corvane_host_core::keep_awake
