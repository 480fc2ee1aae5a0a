// Recovery relay recognition: the one relay host name reserved for hosts
// pinned to a recovery authority.
#pragma once

#include <string_view>

namespace corvane_core::recovery {

// The designated recovery relay host, compared without regard to ASCII case.
inline constexpr std::string_view RECOVERY_RELAY_HOST = "recovery.relay.corvane.app";

// Whether the URL's host is the designated recovery relay host: the text
// after "://" up to the first "/", without a ":port" and trailing dots. The
// scheme is not examined; user-info, brackets or a query make it fail.
bool is_recovery_name(std::string_view url);

}  // namespace corvane_core::recovery
