// The clipboard channel's backend: what the local side offers (text, one
// image or up to sixteen files), which of the server's formats it asks for,
// how it answers the server's requests and how it assembles files arriving in
// chunks. Work that must reach the server is queued as messages; the session
// loop takes them with `drain` and hands them to the protocol library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_rdp/clipboard_payload.h"

namespace corvane_rdp::clipboard {

using clipboard_payload::Bytes;

inline constexpr std::uint32_t DIB_FORMAT_ID = 8;
inline constexpr std::uint32_t TEXT_FORMAT_ID = 13;
// The client's ids for the formats it registers by name.
inline constexpr std::uint32_t PNG_FORMAT_ID = 0xC001;
inline constexpr std::uint32_t FILE_LIST_FORMAT_ID = 0xC002;
inline constexpr std::string_view PNG_FORMAT_NAME = "PNG";
inline constexpr std::string_view FILE_LIST_FORMAT_NAME = "FileGroupDescriptorW";

inline constexpr std::size_t MAX_LOCAL_TEXT_BYTES = 61'440;
inline constexpr std::size_t MAX_TEXT_WIRE_BYTES = 122'882;
inline constexpr std::size_t MAX_CHUNK_BYTES = 65'536;

// General capability flags: CAPS_LONG_FORMAT_NAMES, CAPS_STREAM_FILECLIP.
inline constexpr std::uint32_t CAPS_LONG_FORMAT_NAMES = 0x2;
inline constexpr std::uint32_t CAPS_STREAM_FILECLIP = 0x4;
inline constexpr std::uint32_t CONTENTS_SIZE = 0x1;
inline constexpr std::uint32_t CONTENTS_RANGE = 0x2;
inline constexpr std::uint32_t ATTRIBUTE_DIRECTORY = 0x10;

struct Format {
  std::uint32_t id = 0;
  std::string name;
  friend bool operator==(const Format&, const Format&) = default;
};

// One entry of a file list as the server announces it.
struct RemoteFile {
  std::string name;                 // UTF-8
  std::optional<std::uint64_t> size;  // absent without FD_FILESIZE
  std::uint32_t attributes = 0;
  bool relative_path = false;       // the name carries a folder part
};

// One file as the client announces it.
struct LocalFile {
  std::string name;
  std::uint64_t size = 0;
  friend bool operator==(const LocalFile&, const LocalFile&) = default;
};

// The messages the backend asks the library to send.
namespace message {
struct FormatList {
  std::vector<Format> formats;
  friend bool operator==(const FormatList&, const FormatList&) = default;
};
// A format list of the one file-list format, with the files it describes.
struct FileCopy {
  std::vector<LocalFile> files;
  friend bool operator==(const FileCopy&, const FileCopy&) = default;
};
struct DataRequest {
  std::uint32_t format = 0;
  friend bool operator==(const DataRequest&, const DataRequest&) = default;
};
// `ok` false: a failure reply without data.
struct DataResponse {
  bool ok = false;
  Bytes data;
  friend bool operator==(const DataResponse&, const DataResponse&) = default;
};
// The reply to a request for the file-list format: the descriptors.
struct FileListResponse {
  std::vector<LocalFile> files;
  friend bool operator==(const FileListResponse&, const FileListResponse&) = default;
};
struct FileContentsRequest {
  std::uint32_t stream_id = 0;
  std::uint32_t index = 0;
  std::uint32_t flags = 0;
  std::uint64_t position = 0;
  std::uint32_t length = 0;
  friend bool operator==(const FileContentsRequest&, const FileContentsRequest&) = default;
};
struct FileContentsResponse {
  std::uint32_t stream_id = 0;
  bool ok = false;
  Bytes data;
  friend bool operator==(const FileContentsResponse&, const FileContentsResponse&) = default;
};
}  // namespace message

using Message = std::variant<message::FormatList, message::FileCopy, message::DataRequest, message::DataResponse,
                             message::FileListResponse, message::FileContentsRequest, message::FileContentsResponse>;

struct Drained {
  std::vector<Message> messages;
  std::vector<std::string> texts;
  std::uint64_t announcements = 0;
};

// UTF-16LE of UTF-8 text (bytes that are not UTF-8 become U+FFFD), without a
// terminating NUL.
Bytes to_utf16le(std::string_view text);
// UTF-8 of UTF-16LE (a trailing odd byte is ignored, lone surrogates become
// U+FFFD).
std::string from_utf16le(std::span<const std::uint8_t> data);
// Every CR LF first becomes LF, then every LF becomes CR LF.
std::string to_wire_newlines(std::string_view text);

class TextClipboard {
 public:
  TextClipboard(bool enabled, bool text_only, std::shared_ptr<clipboard_payload::ClipboardQueue> queue);

  // ---- engine side
  void set_enabled(bool value);
  void set_local_text(std::string_view text);
  // Takes a pending offer from the queue, then everything waiting.
  Drained drain();

  // ---- library side
  std::string_view temporary_directory() const noexcept { return ".cliprdr"; }
  std::uint32_t client_capabilities() const noexcept;
  void on_ready();
  void on_request_format_list();
  void on_remote_copy(const std::vector<Format>& formats);
  void on_format_data_request(std::uint32_t format);
  // `ok` false: the server's failure reply.
  void on_format_data_response(bool ok, std::span<const std::uint8_t> data);
  void on_file_contents_request(const message::FileContentsRequest& request);
  void on_file_contents_response(std::uint32_t stream_id, bool ok, std::span<const std::uint8_t> data);
  void on_remote_file_list(const std::vector<RemoteFile>& files);

  // Whether the data response awaited is a file list (the library parses
  // it and calls on_remote_file_list) rather than an image or text.
  bool awaiting_file_list() const noexcept { return pending_format_ && pending_file_list_; }
  // "TextClipboard { enabled: true, init_done: false, ready: false, local_text_bytes: None }".
  std::string debug_form() const;

 private:
  void announce();
  void queue_data_request(std::uint32_t format);
  void forget_incoming();
  void request_next_chunk();

  bool enabled_;
  bool text_only_;
  bool init_done_ = false;
  bool ready_ = false;
  bool remote_has_text_ = false;
  bool paste_pending_ = false;
  std::optional<std::string> local_text_;
  std::optional<std::string> last_remote_text_;
  std::optional<clipboard_payload::ClipboardPayload> offer_;
  std::optional<std::uint32_t> pending_format_;
  bool pending_file_list_ = false;
  std::vector<clipboard_payload::ClipboardFile> incoming_files_;
  std::vector<std::uint64_t> incoming_sizes_;
  std::size_t next_file_ = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> request_;  // stream id, length
  std::uint32_t next_stream_id_ = 1;
  std::vector<Message> outgoing_;
  std::vector<std::string> received_texts_;
  std::uint64_t announcements_ = 0;
  std::shared_ptr<clipboard_payload::ClipboardQueue> queue_;
};

}  // namespace corvane_rdp::clipboard
