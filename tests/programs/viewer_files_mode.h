// The files mode of corvane-test-viewer: the viewer's file state over an
// established session (see viewer_files_mode.cpp).
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane_testkit/viewer_connection.h"

namespace viewer_files_mode {

// Runs the session's file state until stdin ends; exit code 0.
boost::asio::awaitable<int> run(corvane_testkit::ViewerConnection& conn, const std::string& session_id,
                                const std::string& url, bool relay);

}  // namespace viewer_files_mode
