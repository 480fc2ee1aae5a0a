// Clipboard images between the host and the viewer over the blob messages:
// the protocol library's engine, under the host runtime's names.
#pragma once


#include "corvane_proto/clipboard_blobs.h"

namespace corvane_host_runtime::blob_clipboard {

using namespace corvane_proto::blob_clipboard;

}  // namespace corvane_host_runtime::blob_clipboard
