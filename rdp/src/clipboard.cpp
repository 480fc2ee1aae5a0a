/*
 * Runs the clipboard exchange with the remote side as a state machine that sends nothing itself:
 * handlers append messages to outgoing_, and drain hands them over with the received texts. Local
 * content is held as a text or an offer, announced as a format list and served on request. A
 * remote copy leads to a data request whose answer is decoded, or to a file list fetched chunk by
 * chunk. Nothing is announced before on_request_format_list, and requests for remote formats wait
 * for on_ready. Images and files pass through the shared queue.
 */
#include "corvane_rdp/clipboard.h"

#include <algorithm>

#include <fmt/format.h>

#include "code_points.h"
#include "corvane_core/logging.h"
#include "corvane_core/text.h"

namespace corvane_rdp::clipboard {

using clipboard_payload::ClipboardFile;
using clipboard_payload::ClipboardPayload;

namespace {

// Scanning resumes after each match in the source, so inserted text is never matched again. `from`
// must not be empty, or the search would stay in place forever.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (true) {
    const std::size_t at = text.find(from, i);
    if (at == std::string::npos) break;
    out.append(text, i, at - i);
    out.append(to);
    i = at + from.size();
  }
  out.append(text, i, std::string::npos);
  text.swap(out);
}

std::string crlf_to_lf(std::string_view text) {
  std::string out(text);
  replace_all(out, "\r\n", "\n");
  return out;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

}  // namespace

Bytes to_utf16le(std::string_view text) {
  const std::string valid = corvane_core::text::to_utf8_lossy(text);
  Bytes out;
  out.reserve(valid.size() * 2);
  auto unit = [&out](std::uint16_t u) {
    out.push_back(static_cast<std::uint8_t>(u));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  detail::for_each_code_point(valid, [&unit](char32_t cp) {
    // Code points past 0xFFFF become a surrogate pair: U+1F600 leaves 0xF600, giving D83D and
    // DE00, written as 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      unit(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      unit(static_cast<std::uint16_t>(cp));
    }
  });
  return out;
}

std::string from_utf16le(std::span<const std::uint8_t> data) {
  return corvane_core::text::utf16le_to_utf8(data, corvane_core::text::UnpairedSurrogate::Replace).value_or("");
}

std::string to_wire_newlines(std::string_view text) {
  // Going through LF first keeps an existing CRLF from becoming CR CR LF.
  std::string out = crlf_to_lf(text);
  replace_all(out, "\n", "\r\n");
  return out;
}

TextClipboard::TextClipboard(bool enabled, bool text_only, std::shared_ptr<clipboard_payload::ClipboardQueue> queue)
    : enabled_(enabled), text_only_(text_only), queue_(std::move(queue)) {}

std::uint32_t TextClipboard::client_capabilities() const noexcept {
  return text_only_ ? CAPS_LONG_FORMAT_NAMES : CAPS_LONG_FORMAT_NAMES | CAPS_STREAM_FILECLIP;
}

std::string TextClipboard::debug_form() const {
  return fmt::format("TextClipboard {{ enabled: {}, init_done: {}, ready: {}, local_text_bytes: {} }}", enabled_,
                     init_done_, ready_, local_text_ ? std::to_string(local_text_->size()) : std::string("None"));
}

// An offer takes precedence over local text. With neither, an empty list goes out, which is how
// content announced earlier is withdrawn.
void TextClipboard::announce() {
  if (!init_done_) return;
  if (offer_) {
    if (const auto* image = std::get_if<clipboard_payload::Image>(&offer_->content)) {
      (void)image;
      outgoing_.push_back(message::FormatList{{{DIB_FORMAT_ID, ""}, {PNG_FORMAT_ID, std::string(PNG_FORMAT_NAME)}}});
      return;
    }
    if (const auto* files = std::get_if<clipboard_payload::Files>(&offer_->content)) {
      message::FileCopy copy;
      for (const auto& f : files->files) copy.files.push_back({f.name, f.data.size()});
      outgoing_.push_back(std::move(copy));
      return;
    }
  }
  if (local_text_) {
    outgoing_.push_back(message::FormatList{{{TEXT_FORMAT_ID, ""}}});
    // Only text announcements are counted; the count sticks at its maximum instead of wrapping to
    // 0.
    announcements_ = announcements_ == UINT64_MAX ? UINT64_MAX : announcements_ + 1;
    return;
  }
  outgoing_.push_back(message::FormatList{});
}

void TextClipboard::queue_data_request(std::uint32_t format) { outgoing_.push_back(message::DataRequest{format}); }

// Dropping request_ too makes a late answer to the abandoned transfer fail the stream id check in
// on_file_contents_response.
void TextClipboard::forget_incoming() {
  incoming_files_.clear();
  incoming_sizes_.clear();
  next_file_ = 0;
  request_.reset();
}

void TextClipboard::on_request_format_list() {
  init_done_ = true;
  announce();
}

void TextClipboard::on_ready() {
  ready_ = true;
  // Sends the one request on_remote_copy held back, for text if no other format was chosen.
  if (std::exchange(paste_pending_, false) && enabled_) {
    queue_data_request(pending_format_.value_or(TEXT_FORMAT_ID));
  }
}

void TextClipboard::set_enabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  if (value) return;
  local_text_.reset();
  offer_.reset();
  pending_format_.reset();
  pending_file_list_ = false;
  forget_incoming();
  queue_->clear();
  // Queued messages go before announce runs, so an empty format list is all that can remain to
  // send.
  outgoing_.clear();
  last_remote_text_.reset();
  paste_pending_ = false;
  received_texts_.clear();
  announce();
}

void TextClipboard::set_local_text(std::string_view text) {
  if (!enabled_) return;
  // Empty or oversized text withdraws the local content; the remote is told only if there was
  // something to withdraw.
  if (text.empty() || text.size() > MAX_LOCAL_TEXT_BYTES) {
    const bool had = offer_.has_value() || local_text_.has_value();
    offer_.reset();
    local_text_.reset();
    if (had) announce();
    return;
  }
  offer_.reset();
  std::string normalized = crlf_to_lf(text);
  // Text last received from the remote is not announced back to it, so one copy does not bounce
  // between the two sides.
  if (last_remote_text_ == normalized) return;
  local_text_ = std::move(normalized);
  announce();
}

void TextClipboard::on_remote_copy(const std::vector<Format>& formats) {
  std::string ids;
  for (const auto& f : formats) ids += (ids.empty() ? "" : ",") + std::to_string(f.id);
  corvane_core::logging::debug("rdp", "RDP clipboard offer metadata",
                               {{"ready", ready_ ? "true" : "false"}, {"format_ids", ids}});
  // A new remote copy makes the transfer, pending format and unread payload of the previous one
  // obsolete.
  forget_incoming();
  pending_format_.reset();
  pending_file_list_ = false;
  queue_->clear_received();
  remote_has_text_ = std::any_of(formats.begin(), formats.end(), [](const Format& f) { return f.id == TEXT_FORMAT_ID; });
  if (enabled_ && !text_only_ && !formats.empty()) {
    // Preference runs file list, PNG, DIB, then text below. The first two are matched by name and
    // requested by the id in this list, so the remote may have given them any number.
    const Format* chosen = nullptr;
    for (const auto& f : formats) {
      if (f.name == FILE_LIST_FORMAT_NAME) {
        chosen = &f;
        break;
      }
    }
    if (!chosen) {
      for (const auto& f : formats) {
        if (f.name == PNG_FORMAT_NAME) {
          chosen = &f;
          break;
        }
      }
    }
    if (!chosen) {
      for (const auto& f : formats) {
        if (f.id == DIB_FORMAT_ID) {
          chosen = &f;
          break;
        }
      }
    }
    if (chosen) {
      pending_format_ = chosen->id;
      pending_file_list_ = chosen->name == FILE_LIST_FORMAT_NAME;
      if (ready_) {
        queue_data_request(chosen->id);
      } else {
        paste_pending_ = true;
      }
      return;
    }
  }
  if (enabled_ && remote_has_text_) {
    if (ready_) {
      queue_data_request(TEXT_FORMAT_ID);
    } else {
      paste_pending_ = true;
    }
  }
}

// Queues exactly one answer on every path, an empty DataResponse when the format cannot be served.
void TextClipboard::on_format_data_request(std::uint32_t format) {
  if (enabled_ && offer_) {
    if (const auto* image = std::get_if<clipboard_payload::Image>(&offer_->content)) {
      if (format == PNG_FORMAT_ID) {
        outgoing_.push_back(message::DataResponse{true, image->png});
      } else if (format == DIB_FORMAT_ID) {
        auto dib = clipboard_payload::png_to_dib(image->png);
        outgoing_.push_back(dib ? message::DataResponse{true, std::move(*dib)} : message::DataResponse{});
      } else {
        outgoing_.push_back(message::DataResponse{});
      }
      // An image offer ends here whatever the format, while a file offer falls through for ids
      // other than the file list.
      return;
    }
    if (const auto* files = std::get_if<clipboard_payload::Files>(&offer_->content);
        files && format == FILE_LIST_FORMAT_ID) {
      message::FileListResponse list;
      for (const auto& f : files->files) list.files.push_back({f.name, f.data.size()});
      outgoing_.push_back(std::move(list));
      return;
    }
  }
  if (enabled_ && format == TEXT_FORMAT_ID && local_text_) {
    outgoing_.push_back(message::DataResponse{true, to_utf16le(to_wire_newlines(*local_text_))});
    return;
  }
  outgoing_.push_back(message::DataResponse{});
}

void TextClipboard::on_format_data_response(bool ok, std::span<const std::uint8_t> data) {
  if (!enabled_ || !ok || (text_only_ && !remote_has_text_)) return;
  // Taken once: a stored format marks this answer as something other than plain text, and a later
  // response without one is read as text.
  const auto pending = std::exchange(pending_format_, std::nullopt);
  pending_file_list_ = false;
  if (pending) {
    std::string header = "none";
    std::string compression = "none";
    if (data.size() >= 20) {
      auto u32 = [&data](std::size_t at) {
        return std::uint32_t{data[at]} | std::uint32_t{data[at + 1]} << 8 | std::uint32_t{data[at + 2]} << 16 |
               std::uint32_t{data[at + 3]} << 24;
      };
      header = fmt::format("biSize={} biBitCount={}", u32(0), std::uint32_t{data[14]} | std::uint32_t{data[15]} << 8);
      compression = std::to_string(u32(16));
    }
    corvane_core::logging::debug("rdp", "RDP clipboard image response metadata",
                                 {{"format_id", std::to_string(*pending)},
                                  {"bytes", std::to_string(data.size())},
                                  {"header", header},
                                  {"compression", compression}});
    std::optional<Bytes> png;
    if (*pending == DIB_FORMAT_ID) {
      png = clipboard_payload::dib_to_png(data);
    } else if (data.size() <= clipboard_payload::MAX_PNG_BYTES && clipboard_payload::png_to_dib(data)) {
      // The PNG was decoded only to check it; the received bytes are passed on as they are. An
      // image that fails is dropped without notice.
      png = Bytes(data.begin(), data.end());
    }
    if (png) queue_->received(ClipboardPayload{clipboard_payload::Image{std::move(*png)}});
    return;
  }
  if (data.size() > MAX_TEXT_WIRE_BYTES) return;
  std::string text = crlf_to_lf(from_utf16le(data));
  std::erase(text, '\0');
  if (text.empty() || text.size() > MAX_LOCAL_TEXT_BYTES || local_text_ == text) return;
  last_remote_text_ = text;
  received_texts_.push_back(std::move(text));
}

// Accepts the list whole or not at all: one file with no size, an unsafe name, a relative path, a
// directory flag or too many bytes rejects everything.
void TextClipboard::on_remote_file_list(const std::vector<RemoteFile>& files) {
  pending_format_.reset();
  pending_file_list_ = false;
  forget_incoming();
  if (files.empty() || files.size() > clipboard_payload::MAX_FILES || !enabled_ || text_only_) return;
  std::uint64_t total = 0;
  std::vector<ClipboardFile> accepted;
  std::vector<std::uint64_t> sizes;
  for (const auto& f : files) {
    // The size is tested for presence first, since later terms read it; the last term caps the sum
    // over all files as well.
    if (!f.size || !clipboard_payload::safe_name(f.name) || *f.size > clipboard_payload::MAX_FILE_BYTES ||
        f.relative_path || (f.attributes & ATTRIBUTE_DIRECTORY) != 0 ||
        total + *f.size > clipboard_payload::MAX_FILE_BYTES) {
      return;
    }
    for (const auto& earlier : accepted) {
      // Names differing only in ASCII case, such as A.txt and a.TXT, count as duplicates.
      if (equal_ignoring_ascii_case(earlier.name, f.name)) return;
    }
    total += *f.size;
    accepted.push_back({f.name, {}});
    sizes.push_back(*f.size);
  }
  incoming_files_ = std::move(accepted);
  incoming_sizes_ = std::move(sizes);
  request_next_chunk();
}

// One request is outstanding at a time, and each good answer leads back here. A file of
// MAX_CHUNK_BYTES + 10 bytes takes two: position 0 for MAX_CHUNK_BYTES, then position
// MAX_CHUNK_BYTES for 10.
void TextClipboard::request_next_chunk() {
  if (!enabled_) {
    forget_incoming();
    return;
  }
  for (std::size_t i = next_file_; i < incoming_files_.size(); ++i) {
    const std::uint64_t have = incoming_files_[i].data.size();
    // Finished files are skipped, and so are zero-byte ones, which never cause a request.
    if (have == incoming_sizes_[i]) continue;
    next_file_ = i;
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(MAX_CHUNK_BYTES, incoming_sizes_[i] - have));
    const std::uint32_t stream_id = next_stream_id_++;
    outgoing_.push_back(
        message::FileContentsRequest{stream_id, static_cast<std::uint32_t>(i), CONTENTS_RANGE, have, length});
    request_ = std::pair(stream_id, length);
    return;
  }
  // All files are complete here; they reach the queue together, never in part.
  if (!incoming_files_.empty()) {
    queue_->received(ClipboardPayload{clipboard_payload::Files{std::move(incoming_files_)}});
  }
  forget_incoming();
}

void TextClipboard::on_file_contents_response(std::uint32_t stream_id, bool ok, std::span<const std::uint8_t> data) {
  // An answer with another stream id is ignored and leaves the current request waiting.
  if (!request_ || request_->first != stream_id) return;
  const std::uint32_t length = request_->second;
  request_.reset();
  // A chunk must have exactly the requested length; a failed or short one drops the whole
  // transfer, including files already complete.
  if (!enabled_ || !ok || data.size() != length || next_file_ >= incoming_files_.size()) {
    forget_incoming();
    return;
  }
  auto& file = incoming_files_[next_file_].data;
  file.insert(file.end(), data.begin(), data.end());
  request_next_chunk();
}

void TextClipboard::on_file_contents_request(const message::FileContentsRequest& request) {
  // Starts as a failure, so a bad index, flag or range still gets an answer.
  message::FileContentsResponse reply{request.stream_id, false, {}};
  const auto* files = enabled_ && offer_ ? std::get_if<clipboard_payload::Files>(&offer_->content) : nullptr;
  if (files && request.index < files->files.size()) {
    const Bytes& data = files->files[request.index].data;
    if (request.flags == CONTENTS_SIZE && request.position == 0 && request.length == 8) {
      reply.ok = true;
      const std::uint64_t size = data.size();
      // The size goes out as 8 little-endian bytes: 300 gives 2C 01 and six zeros.
      for (int i = 0; i < 8; ++i) reply.data.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    } else if (request.flags == CONTENTS_RANGE && request.length <= MAX_CHUNK_BYTES &&
               request.position <= data.size()) {
      reply.ok = true;
      // Clipped at the end of the file: position 8 and length 4 in a 10-byte file give 2 bytes,
      // and position 10 gives an empty, successful reply.
      const std::uint64_t end = std::min<std::uint64_t>(request.position + request.length, data.size());
      reply.data.assign(data.begin() + static_cast<std::ptrdiff_t>(request.position),
                        data.begin() + static_cast<std::ptrdiff_t>(end));
    }
  }
  outgoing_.push_back(std::move(reply));
}

Drained TextClipboard::drain() {
  if (auto offered = queue_->take_offer(); offered && enabled_ && offered->valid()) {
    local_text_.reset();
    if (text_only_ || std::holds_alternative<clipboard_payload::Empty>(offered->content)) {
      offer_.reset();
    } else {
      offer_ = std::move(*offered);
    }
    // Announcing before the swap lets the format list leave with this same drain.
    announce();
  }
  Drained out;
  out.announcements = std::exchange(announcements_, 0);
  out.messages.swap(outgoing_);
  out.texts.swap(received_texts_);
  return out;
}

}  // namespace corvane_rdp::clipboard
