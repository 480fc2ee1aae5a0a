// File access: the protocol library's file provider interfaces
// (corvane_proto/platform/files.h), which both roles serve files through,
// under the host's platform names.
#pragma once

#include "corvane_proto/platform/files.h"

namespace corvane_host_core::traits {

using corvane_proto::platform::Bytes;
using corvane_proto::platform::FileIdentity;
using corvane_proto::platform::FileProvider;
using corvane_proto::platform::FileReceive;
using corvane_proto::platform::FileSend;
using corvane_proto::platform::FsErrorCode;
using corvane_proto::platform::RefusingFileProvider;

}  // namespace corvane_host_core::traits
