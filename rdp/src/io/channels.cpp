/*
 * Connects FreeRDP's clipboard and sound channels to the session's own clipboard and audio rules.
 * Clipboard callbacks pass server data to clipboard_ under mutex_ and then call woken(); pump()
 * drains the waiting messages under the same lock and sends them. Only the capabilities and the
 * format list acknowledgement leave straight from a callback. For sound, a queue is registered
 * under a device argument, by which sound_device_entry() finds it when FreeRDP loads the device.
 * register_addin_provider() must run before that load, or FreeRDP does not find the device.
 */
#include "channels.h"

#include <freerdp/addin.h>
#include <freerdp/channels/cliprdr.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/rdpsnd.h>
#include <freerdp/utils/cliprdr_utils.h>
#include <winpr/shell.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

#include "corvane_core/logging.h"

namespace corvane_rdp::session {

// The backend has its own copies of these protocol constants, and values cross over without
// translation. The build stops if one differs from the FreeRDP or WinPR value.
static_assert(clipboard::DIB_FORMAT_ID == CF_DIB && clipboard::TEXT_FORMAT_ID == CF_UNICODETEXT);
static_assert(clipboard::CAPS_LONG_FORMAT_NAMES == CB_USE_LONG_FORMAT_NAMES &&
              clipboard::CAPS_STREAM_FILECLIP == CB_STREAM_FILECLIP_ENABLED);
static_assert(clipboard::CONTENTS_SIZE == FILECONTENTS_SIZE && clipboard::CONTENTS_RANGE == FILECONTENTS_RANGE);
static_assert(clipboard::ATTRIBUTE_DIRECTORY == FILE_ATTRIBUTE_DIRECTORY);

// ---------------------------------------------------------------- clipboard

namespace {

// The server's file descriptors as the backend reads them.
std::vector<clipboard::RemoteFile> remote_files(const FILEDESCRIPTORW* descriptors, UINT32 count) {
  std::vector<clipboard::RemoteFile> files;
  for (UINT32 i = 0; i < count; ++i) {
    const FILEDESCRIPTORW& d = descriptors[i];
    // The name field holds 260 units and may lack a terminator when full, so the scan stops at
    // whichever comes first.
    std::size_t units = 0;
    while (units < 260 && d.cFileName[units] != 0) ++units;
    std::vector<std::uint8_t> utf16;
    // Splits each unit low byte first, whatever the byte order of the host: 0x0041 becomes 41 00.
    for (std::size_t k = 0; k < units; ++k) {
      utf16.push_back(static_cast<std::uint8_t>(d.cFileName[k]));
      utf16.push_back(static_cast<std::uint8_t>(d.cFileName[k] >> 8));
    }
    clipboard::RemoteFile file;
    file.name = clipboard::from_utf16le(utf16);
    file.relative_path = file.name.find_first_of("\\/") != std::string::npos;
    // The flags say which fields the server filled in; without them size and attributes keep their
    // defaults. The halves join as high, then low: 1 and 0 give 4294967296 bytes.
    if (d.dwFlags & FD_FILESIZE) file.size = (std::uint64_t{d.nFileSizeHigh} << 32) | d.nFileSizeLow;
    if (d.dwFlags & FD_ATTRIBUTES) file.attributes = d.dwFileAttributes;
    files.push_back(std::move(file));
  }
  return files;
}

// A format list whose names live as long as the strings given.
UINT send_format_list(CliprdrClientContext* client, const std::vector<clipboard::Format>& formats) {
  std::vector<CLIPRDR_FORMAT> list;
  for (const auto& f : formats) {
    // Borrows the string's buffer, so formats must stay unchanged until the call below returns. A
    // format without a name is sent with a null pointer.
    list.push_back({f.id, f.name.empty() ? nullptr : const_cast<char*>(f.name.c_str())});
  }
  CLIPRDR_FORMAT_LIST message{};
  message.msgType = CB_FORMAT_LIST;
  message.numFormats = static_cast<UINT32>(list.size());
  message.formats = list.empty() ? nullptr : list.data();
  return client->ClientFormatList(client, &message);
}

// A failure carries no body, so data is ignored when ok is false. A success may be empty, and then
// has length 0 and a null pointer.
UINT send_data_response(CliprdrClientContext* client, bool ok, const std::vector<std::uint8_t>& data) {
  CLIPRDR_FORMAT_DATA_RESPONSE message{};
  message.msgType = CB_FORMAT_DATA_RESPONSE;
  message.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
  message.dataLen = ok ? static_cast<UINT32>(data.size()) : 0;
  message.requestedFormatData = ok && !data.empty() ? data.data() : nullptr;
  return client->ClientFormatDataResponse(client, &message);
}

}  // namespace

ClipboardChannel::ClipboardChannel(bool enabled, bool text_only,
                                   std::shared_ptr<clipboard_payload::ClipboardQueue> queue, HANDLE wake)
    : clipboard_(enabled, text_only, std::move(queue)), wake_(wake) {}

// FreeRDP takes plain function pointers, so the lambdas capture nothing and get this object back
// through client->custom. The object must therefore outlive the attachment: call detach() before
// destroying it.
void ClipboardChannel::attach(CliprdrClientContext* client) {
  std::lock_guard lock(mutex_);
  client_ = client;
  client->custom = this;
  client->MonitorReady = [](CliprdrClientContext* c, const CLIPRDR_MONITOR_READY*) -> UINT {
    ClipboardChannel* self = of(c);
    if (self == nullptr) return CHANNEL_RC_OK;  // detached
    {
      std::lock_guard held(self->mutex_);
      CLIPRDR_GENERAL_CAPABILITY_SET general{};
      general.capabilitySetType = CB_CAPSTYPE_GENERAL;
      general.capabilitySetLength = CB_CAPSTYPE_GENERAL_LEN;
      general.version = CB_CAPS_VERSION_2;
      general.generalFlags = self->clipboard_.client_capabilities();
      CLIPRDR_CAPABILITIES caps{};
      caps.cCapabilitiesSets = 1;
      // caps only points at general, so both must stay in scope until ClientCapabilities()
      // returns.
      caps.capabilitySets = reinterpret_cast<CLIPRDR_CAPABILITY_SET*>(&general);
      const UINT rc = c->ClientCapabilities(c, &caps);
      // Capabilities go first: the lock is still held, so nothing the backend queues can overtake
      // them through pump(). If the send fails, the backend is not told that the channel is ready.
      if (rc != CHANNEL_RC_OK) return rc;
      self->clipboard_.on_ready();
      self->clipboard_.on_request_format_list();
    }
    // Called after the lock is released, so a thread that wakes up can enter pump() without
    // waiting for this callback.
    self->woken();
    return CHANNEL_RC_OK;
  };
  client->ServerCapabilities = [](CliprdrClientContext*, const CLIPRDR_CAPABILITIES*) -> UINT {
    return CHANNEL_RC_OK;
  };
  client->ServerFormatList = [](CliprdrClientContext* c, const CLIPRDR_FORMAT_LIST* list) -> UINT {
    ClipboardChannel* self = of(c);
    if (self == nullptr) return CHANNEL_RC_OK;  // detached
    std::vector<clipboard::Format> formats;
    // Copies ids and names out of FreeRDP's structures before taking the lock. A null list counts
    // as empty, and a null name becomes an empty string.
    for (UINT32 i = 0; list && i < list->numFormats; ++i) {
      const CLIPRDR_FORMAT& f = list->formats[i];
      formats.push_back({f.formatId, f.formatName ? std::string(f.formatName) : std::string()});
    }
    {
      std::lock_guard held(self->mutex_);
      CLIPRDR_FORMAT_LIST_RESPONSE response{};
      response.msgType = CB_FORMAT_LIST_RESPONSE;
      response.msgFlags = CB_RESPONSE_OK;
      // Acknowledged before the backend hears of the formats, so any request it queues in answer
      // follows the acknowledgement. If this send fails, the new formats are not passed on.
      const UINT rc = c->ClientFormatListResponse(c, &response);
      if (rc != CHANNEL_RC_OK) return rc;
      self->clipboard_.on_remote_copy(formats);
    }
    self->woken();
    return CHANNEL_RC_OK;
  };
  client->ServerFormatListResponse = [](CliprdrClientContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) -> UINT {
    return CHANNEL_RC_OK;
  };
  client->ServerLockClipboardData = [](CliprdrClientContext*, const CLIPRDR_LOCK_CLIPBOARD_DATA*) -> UINT {
    return CHANNEL_RC_OK;
  };
  client->ServerUnlockClipboardData = [](CliprdrClientContext*, const CLIPRDR_UNLOCK_CLIPBOARD_DATA*) -> UINT {
    return CHANNEL_RC_OK;
  };
  client->ServerFormatDataRequest = [](CliprdrClientContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request) -> UINT {
    ClipboardChannel* self = of(c);
    if (self == nullptr) return CHANNEL_RC_OK;  // detached
    {
      std::lock_guard held(self->mutex_);
      // No reply is sent from here; data responses leave through pump() and send().
      self->clipboard_.on_format_data_request(request->requestedFormatId);
    }
    self->woken();
    return CHANNEL_RC_OK;
  };
  client->ServerFormatDataResponse = [](CliprdrClientContext* c,
                                        const CLIPRDR_FORMAT_DATA_RESPONSE* response) -> UINT {
    ClipboardChannel* self = of(c);
    if (self == nullptr) return CHANNEL_RC_OK;  // detached
    const bool ok = (response->msgFlags & CB_RESPONSE_OK) != 0;
    // A null pointer is paired with length 0, whatever dataLen says, so the span never covers
    // memory that is not there.
    const std::span<const std::uint8_t> data(response->requestedFormatData,
                                             response->requestedFormatData ? response->dataLen : 0);
    {
      std::lock_guard held(self->mutex_);
      // The response does not say which format it answers, so the backend's own state decides
      // between a file list and plain data. It is read under the same lock as the call that
      // follows from it.
      if (self->clipboard_.awaiting_file_list()) {
        FILEDESCRIPTORW* descriptors = nullptr;
        UINT32 count = 0;
        std::vector<clipboard::RemoteFile> files;
        // A failed response or a list that does not parse leaves files empty, and the backend is
        // still told, so the request does not end in silence.
        if (ok && cliprdr_parse_file_list(data.data(), static_cast<UINT32>(data.size()), &descriptors, &count) ==
                      CHANNEL_RC_OK) {
          files = remote_files(descriptors, count);
        }
        // The parser allocates the array and leaves it to the caller; remote_files() has copied
        // what it needs by now. If the parse was skipped the pointer is null, and free() does
        // nothing.
        std::free(descriptors);
        self->clipboard_.on_remote_file_list(files);
      } else {
        self->clipboard_.on_format_data_response(ok, data);
      }
    }
    self->woken();
    return CHANNEL_RC_OK;
  };
  client->ServerFileContentsRequest = [](CliprdrClientContext* c,
                                         const CLIPRDR_FILE_CONTENTS_REQUEST* request) -> UINT {
    ClipboardChannel* self = of(c);
    if (self == nullptr) return CHANNEL_RC_OK;  // detached
    clipboard::message::FileContentsRequest r;
    r.stream_id = request->streamId;
    r.index = request->listIndex;
    r.flags = request->dwFlags;
    // The 64-bit offset arrives in two halves: high 1 and low 0x10 give 0x100000010.
    r.position = (std::uint64_t{request->nPositionHigh} << 32) | request->nPositionLow;
    r.length = request->cbRequested;
    {
      std::lock_guard held(self->mutex_);
      self->clipboard_.on_file_contents_request(r);
    }
    self->woken();
    return CHANNEL_RC_OK;
  };
  client->ServerFileContentsResponse = [](CliprdrClientContext* c,
                                          const CLIPRDR_FILE_CONTENTS_RESPONSE* response) -> UINT {
    ClipboardChannel* self = of(c);
    if (self == nullptr) return CHANNEL_RC_OK;  // detached
    const bool ok = (response->msgFlags & CB_RESPONSE_OK) != 0;
    const std::size_t length = response->requestedData ? response->cbRequested : 0;
    {
      std::lock_guard held(self->mutex_);
      self->clipboard_.on_file_contents_response(response->streamId, ok, {response->requestedData, length});
    }
    self->woken();
    return CHANNEL_RC_OK;
  };
}

void ClipboardChannel::detach(CliprdrClientContext* client) {
  std::lock_guard lock(mutex_);
  // Cleared only if this client is still the current one, so a late detach of an old client does
  // not cut off a newer one. Its custom pointer is cleared in either case, which makes its later
  // callbacks return early.
  if (client_ == client) client_ = nullptr;
  client->custom = nullptr;
}

void ClipboardChannel::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  clipboard_.set_enabled(enabled);
}

void ClipboardChannel::set_local_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  clipboard_.set_local_text(text);
}

ClipboardChannel::Pumped ClipboardChannel::pump() {
  std::lock_guard lock(mutex_);
  // Returns before draining, so messages, texts and announcements stay in clipboard_ while no
  // client is attached.
  if (client_ == nullptr) return {};
  auto drained = clipboard_.drain();
  // Sent with the lock still held, so detach() cannot clear client_ between two messages.
  for (const auto& message : drained.messages) send(message);
  return {std::move(drained.texts), drained.announcements};
}

// Expects mutex_ to be held and client_ to be set; pump() sees to both.
void ClipboardChannel::send(const clipboard::Message& message) {
  CliprdrClientContext* c = client_;
  UINT rc = CHANNEL_RC_OK;
  if (const auto* list = std::get_if<clipboard::message::FormatList>(&message)) {
    rc = send_format_list(c, list->formats);
  } else if (std::holds_alternative<clipboard::message::FileCopy>(message)) {
    // Announces files by format name alone. Their names and sizes go out in the FileListResponse
    // branch.
    rc = send_format_list(
        c, {{clipboard::FILE_LIST_FORMAT_ID, std::string(clipboard::FILE_LIST_FORMAT_NAME)}});
  } else if (const auto* request = std::get_if<clipboard::message::DataRequest>(&message)) {
    CLIPRDR_FORMAT_DATA_REQUEST m{};
    m.msgType = CB_FORMAT_DATA_REQUEST;
    // The body is a single 32-bit format id, hence 4 bytes.
    m.dataLen = 4;
    m.requestedFormatId = request->format;
    rc = c->ClientFormatDataRequest(c, &m);
  } else if (const auto* response = std::get_if<clipboard::message::DataResponse>(&message)) {
    rc = send_data_response(c, response->ok, response->data);
  } else if (const auto* file_list = std::get_if<clipboard::message::FileListResponse>(&message)) {
    const auto& files = file_list->files;
    std::vector<FILEDESCRIPTORW> descriptors(files.size());
    bool named = true;
    for (std::size_t i = 0; i < files.size(); ++i) {
      FILEDESCRIPTORW& d = descriptors[i];
      d = {};
      // Only the size is marked as present, so the receiver does not read the zeroed attributes
      // and times as real values.
      d.dwFlags = FD_FILESIZE;
      d.nFileSizeHigh = static_cast<DWORD>(files[i].size >> 32);
      d.nFileSizeLow = static_cast<DWORD>(files[i].size);
      const auto utf16 = clipboard::to_utf16le(files[i].name);
      // The field has 260 units and the last must stay 0. A name of 259 units fits; one of 260
      // fails the whole list instead of going out cut short.
      if (utf16.size() / 2 >= 260) named = false;
      // k counts bytes and k / 2 counts units. The limit of 259 keeps the write inside the field
      // even for a name already found too long, and the zeroed descriptor supplies the terminator.
      for (std::size_t k = 0; k + 1 < utf16.size() && k / 2 < 259; k += 2) {
        d.cFileName[k / 2] = static_cast<WCHAR>(utf16[k] | (utf16[k + 1] << 8));
      }
    }
    BYTE* bytes = nullptr;
    UINT32 length = 0;
    if (named && cliprdr_serialize_file_list(descriptors.data(), static_cast<UINT32>(descriptors.size()), &bytes,
                                             &length) == CHANNEL_RC_OK) {
      rc = send_data_response(c, true, std::vector<std::uint8_t>(bytes, bytes + length));
    } else {
      corvane_core::logging::warn("rdp", "rdp clipboard: could not build a CLIPRDR message",
                                  {{"error", "file list"}});
      // The server is waiting for an answer to its request, so a failure response is sent rather
      // than nothing.
      rc = send_data_response(c, false, {});
    }
    // The serializer allocated this buffer. The response was sent from a copy, so it can be
    // released here, and it is still null if the serializer never ran.
    std::free(bytes);
  } else if (const auto* contents = std::get_if<clipboard::message::FileContentsRequest>(&message)) {
    CLIPRDR_FILE_CONTENTS_REQUEST m{};
    m.msgType = CB_FILECONTENTS_REQUEST;
    m.dataLen = 28;
    m.streamId = contents->stream_id;
    m.listIndex = contents->index;
    m.dwFlags = contents->flags;
    m.nPositionLow = static_cast<UINT32>(contents->position);
    m.nPositionHigh = static_cast<UINT32>(contents->position >> 32);
    m.cbRequested = contents->length;
    rc = c->ClientFileContentsRequest(c, &m);
  } else if (const auto* answer = std::get_if<clipboard::message::FileContentsResponse>(&message)) {
    CLIPRDR_FILE_CONTENTS_RESPONSE m{};
    m.msgType = CB_FILECONTENTS_RESPONSE;
    m.msgFlags = answer->ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    m.streamId = answer->stream_id;
    m.cbRequested = static_cast<UINT32>(answer->data.size());
    m.requestedData = answer->data.empty() ? nullptr : answer->data.data();
    rc = c->ClientFileContentsResponse(c, &m);
  }
  // A failed send is logged and dropped; pump() goes on with the next message and does not queue
  // this one again.
  if (rc != CHANNEL_RC_OK) {
    corvane_core::logging::warn("rdp", "rdp clipboard: could not encode a CLIPRDR message",
                                {{"error", std::to_string(rc)}});
  }
}

// ---------------------------------------------------------------- sound

namespace {

std::mutex& targets_mutex() {
  static std::mutex m;
  return m;
}
// Built on first use, so it does not depend on the order in which static objects are set up. Hold
// targets_mutex() for each access.
std::map<std::string, std::shared_ptr<audio::AudioQueue>>& targets() {
  static std::map<std::string, std::shared_ptr<audio::AudioQueue>> t;
  return t;
}

// Keeps the size of the extra codec data but not the pointer to it, so the result holds no
// reference into FreeRDP's memory.
audio::AudioFormat format_of(const AUDIO_FORMAT& f) {
  return {f.wFormatTag, f.nChannels, f.nSamplesPerSec, f.nAvgBytesPerSec, f.nBlockAlign, f.wBitsPerSample, f.cbSize};
}

// The device FreeRDP's rdpsnd client plays into: every block goes through the
// handler's rules into the session's queue.
struct SoundDevice {
  rdpsndDevicePlugin plugin{};  // first: FreeRDP hands back this pointer
  audio::AudioHandler handler;
  // Set by Open and used by Play, whose call carries no format of its own.
  audio::AudioFormat format;

  explicit SoundDevice(std::shared_ptr<audio::AudioQueue> queue) : handler(std::move(queue)) {}
  static SoundDevice* of(rdpsndDevicePlugin* plugin) { return reinterpret_cast<SoundDevice*>(plugin); }
};
static_assert(std::is_standard_layout_v<rdpsndDevicePlugin>);

// FreeRDP calls this when it loads the device, with the session's device argument among
// points->args. It builds one SoundDevice around the matching queue and registers its callbacks.
UINT sound_device_entry(PFREERDP_RDPSND_DEVICE_ENTRY_POINTS points) {
  std::shared_ptr<audio::AudioQueue> queue;
  const ADDIN_ARGV* args = points->args;
  for (int i = 0; args && i < args->argc; ++i) {
    if (std::strncmp(args->argv[i], "dev:", 4) != 0) continue;
    std::lock_guard lock(targets_mutex());
    // The key is the whole argument with its prefix, such as "dev:1". Copying the shared pointer
    // keeps the queue alive for this device even after release_sound_target().
    if (auto found = targets().find(args->argv[i]); found != targets().end()) queue = found->second;
  }
  // A session that is already gone hears nothing.
  if (!queue) queue = std::make_shared<audio::AudioQueue>();
  // Handed over to FreeRDP by the registration below, which ends its life through the Free
  // callback; nothing here may delete it.
  auto* device = new SoundDevice(std::move(queue));
  device->plugin.FormatSupported = [](rdpsndDevicePlugin* p, const AUDIO_FORMAT* f) -> BOOL {
    const auto formats = SoundDevice::of(p)->handler.get_formats();
    // A format must equal an entry of the handler's list in the compared fields; a near match is
    // refused, as is a null pointer.
    return f && std::find(formats.begin(), formats.end(), format_of(*f)) != formats.end();
  };
  device->plugin.Open = [](rdpsndDevicePlugin* p, const AUDIO_FORMAT* f, UINT32) -> BOOL {
    if (!f) return FALSE;
    SoundDevice::of(p)->format = format_of(*f);
    SoundDevice::of(p)->handler.open();
    return TRUE;
  };
  // Each channel has 16 bits of this value, so it reports both at full volume. A later SetVolume
  // reaches the handler but does not change this answer.
  device->plugin.GetVolume = [](rdpsndDevicePlugin*) -> UINT32 { return 0xFFFFFFFFu; };
  device->plugin.SetVolume = [](rdpsndDevicePlugin* p, UINT32 value) -> BOOL {
    SoundDevice::of(p)->handler.set_volume(value);
    return TRUE;
  };
  device->plugin.Play = [](rdpsndDevicePlugin* p, const BYTE* data, size_t size) -> UINT {
    SoundDevice* d = SoundDevice::of(p);
    (void)d->handler.wave(d->format, {data, size});
    // FreeRDP takes the result of Play as a latency in milliseconds; 0 reports no delay. The
    // outcome of wave() has no influence on it.
    return 0;
  };
  device->plugin.Close = [](rdpsndDevicePlugin* p) { SoundDevice::of(p)->handler.close(); };
  device->plugin.Free = [](rdpsndDevicePlugin* p) { delete SoundDevice::of(p); };
  points->pRegisterRdpsndDevice(points->rdpsnd, &device->plugin);
  return CHANNEL_RC_OK;
}

// Answers only for the sound channel with this subsystem. Everything else, including a lookup with
// a null subsystem, goes on to FreeRDP's built-in add-ins, which the other channels need in order
// to load.
PVIRTUALCHANNELENTRY addin_provider(LPCSTR name, LPCSTR subsystem, LPCSTR type, DWORD flags) {
  if (name && subsystem && std::strcmp(name, "rdpsnd") == 0 && std::strcmp(subsystem, "corvane") == 0) {
    // The cast only fits the provider's return type; FreeRDP calls a sound device entry with the
    // signature that sound_device_entry() really has.
    return reinterpret_cast<PVIRTUALCHANNELENTRY>(&sound_device_entry);
  }
  return freerdp_channels_load_static_addin_entry(name, subsystem, type, flags);
}

}  // namespace

void register_addin_provider() {
  static std::once_flag once;
  // The provider is set for the whole process, so later sessions and parallel callers must not
  // register it again.
  std::call_once(once, [] { freerdp_register_addin_provider(&addin_provider, 0); });
}

std::string register_sound_target(std::shared_ptr<audio::AudioQueue> queue) {
  static std::uint64_t next = 1;
  std::lock_guard lock(targets_mutex());
  // The counter changes only under the lock and no number is used twice, so a device that loads
  // late cannot pick up the queue of another session. The first two calls give "dev:1" and
  // "dev:2".
  std::string argument = "dev:" + std::to_string(next++);
  // The map holds a reference of its own, so the queue stays alive until release_sound_target() is
  // called with the same argument.
  targets()[argument] = std::move(queue);
  return argument;
}

void release_sound_target(const std::string& device_argument) {
  std::lock_guard lock(targets_mutex());
  // An unknown argument erases nothing, so a second release does no harm. A device already playing
  // keeps its queue.
  targets().erase(device_argument);
}

}  // namespace corvane_rdp::session
