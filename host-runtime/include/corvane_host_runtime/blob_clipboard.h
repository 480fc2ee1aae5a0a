// Clipboard images between the host and the viewer over the blob messages:
// the protocol library's engine, under the host runtime's names, and the
// clock the host runtime ticks it on.
#pragma once

#include <cstdint>

#include "corvane_proto/clipboard_blobs.h"

namespace corvane_host_runtime::blob_clipboard {

using namespace corvane_proto::blob_clipboard;

// Milliseconds of the monotonic clock (thread-safe).
std::uint64_t now_ms();

}  // namespace corvane_host_runtime::blob_clipboard
