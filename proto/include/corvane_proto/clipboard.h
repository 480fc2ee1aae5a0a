// The body of the sealed CLIPBOARD message (either direction): the session
// id, the clipboard text and, for an item its source marked as concealed,
// the mark "sensitive".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_proto/codec.h"

namespace corvane_proto::clipboard {

inline constexpr std::size_t MAX_CLIPBOARD_TEXT_BYTES = 61440;

struct MarkedText {
  std::string session_id;  // the sender's; receivers do not compare it
  std::string text;
  bool sensitive = false;
  friend bool operator==(const MarkedText&, const MarkedText&) = default;
};

// [session id, text] or, when sensitive, [session id, text, "sensitive"].
// Nothing when the text is longer than 61440 bytes.
std::optional<Bytes> encode_marked(std::string_view session_id, std::string_view text, bool sensitive);

// Nothing unless the body is an array whose first two elements are valid
// UTF-8 strings, the text at most 61440 bytes. The third element, when it is
// a string, is a comma-separated list of marks (each trimmed of white
// space); the item is sensitive when one of them is exactly "sensitive".
std::optional<MarkedText> decode_marked(ByteView body);

}  // namespace corvane_proto::clipboard
