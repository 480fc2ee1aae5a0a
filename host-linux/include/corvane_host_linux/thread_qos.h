// Scheduling priority of the host's latency-bound threads.
#pragma once

namespace corvane_host_linux::thread_qos {

// Raises the calling thread's priority (nice -10 for this thread only).
// True when the system took it; an unprivileged process usually may not,
// and the thread then runs on as it was.
bool raise_current_thread_to_user_interactive();

}  // namespace corvane_host_linux::thread_qos
