#include "corvane_core/io/runtime.h"

#include <algorithm>

#include "corvane_core/thread_name.h"

namespace corvane_core::runtime {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(io_.get_executor()), blocking_(std::max(1u, blocking_threads)) {
  // Blocking threads are named from inside the pool, one post per thread
  // (a post may land on a thread that is already named; the name is the
  // same, so that costs nothing).
  for (unsigned i = 0; i < std::max(1u, blocking_threads); ++i) {
    net::post(blocking_, [] { (void)thread_name::set_current("corvane-block"); });
  }
  const unsigned n = std::max(1u, workers);
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      (void)thread_name::set_current("corvane-rt");
      io_.run();
    });
  }
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  blocking_.stop();
  blocking_.join();
}

Runtime& shared() {
  // Never destroyed: its threads run until the process exits, and a static
  // destructor stopping them could race code that still uses them then.
  static Runtime* const rt = new Runtime(std::max(2u, std::thread::hardware_concurrency()), 16);
  return *rt;
}

}  // namespace corvane_core::runtime
