// The viewer's receive dispatch hands on file-system messages as the decoder
// both roles share gives them (corvane_proto/fs_frame.h).
#pragma once

#include "corvane_proto/fs_frame.h"

namespace corvane_viewer_core {
namespace fs_frame = corvane_proto::fs_frame;
}  // namespace corvane_viewer_core
