#include "corvane_host_linux/thread_qos.h"

#include <sys/resource.h>
#include <unistd.h>

namespace corvane_host_linux::thread_qos {

bool raise_current_thread_to_user_interactive() {
  // On Linux a nice value set for a thread id affects that thread alone.
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10) == 0;
}

}  // namespace corvane_host_linux::thread_qos
