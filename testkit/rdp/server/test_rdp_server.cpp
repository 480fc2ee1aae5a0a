// corvane-test-rdp-server: an RDP server on FreeRDP's server library for the
// engine's tests. It accepts TLS (and NLA against a SAM file), takes JSON
// commands on stdin and writes JSON lines of what it saw on stdout.
//
//   corvane-test-rdp-server --port P --cert CERT.pem --key KEY.pem [--sam FILE]
//
// Commands (one JSON object a line, "cmd" naming it):
//   {"cmd":"clip-offer-text","text":T}   announce a text clipboard; T answers the paste
//   {"cmd":"clip-offer-dib","hex":H}     announce CF_DIB; the bytes H answer the paste
//   {"cmd":"clip-offer-files","files":[{"name":N,"size":S,"directory":false}]}
//                                        announce a file list; byte i of file n is (7 i + n) mod 256
//   {"cmd":"clip-request-text"}          ask the client for its text
//   {"cmd":"clip-request","format":F}    ask the client for format F (a file list is parsed)
//   {"cmd":"clip-request-contents","stream":S,"index":I,"flags":F,"position":P,"length":L}
//   {"cmd":"tone","rate":R,"ms":M}       a 440 Hz stereo tone of M ms (a multiple of 50) in
//                                        the client's 16-bit stereo format of rate R, sent
//                                        in 50 ms blocks at the pace it plays
//   {"cmd":"paint","x":X,"y":Y,"width":W,"height":H,"color":C}
//                                        fill a rectangle with 0xRRGGBB C through uncompressed
//                                        32-bit bitmap updates (the part inside the desktop)
//   {"cmd":"paint-raw","x":X,"y":Y,"width":W,"height":H,"color":C}
//                                        the same as one bitmap, sent as given even past the
//                                        desktop's edge
//   {"cmd":"resize","width":W,"height":H}
//                                        a new desktop size through deactivation and reactivation
//   {"cmd":"logon-notice","type":T}      save session info: "logon", "long", "plain" or "extended"
//   {"cmd":"error-info","code":N,"disconnect":true}
//                                        a Set Error Info PDU, then (by default) the end of the
//                                        connection
//   {"cmd":"disconnect"}                 end every connection
//   {"cmd":"answer-size","width":W,"height":H}
//                                        answer later connections with a W x H desktop whatever
//                                        size or monitors they ask for (0 x 0: their own again)
// Events ("event" naming them):
//   listening (port), client-info (address, username, domain, hostname, width,
//   height, build, keyboard_layout, monitors: left, top, width, height,
//   primary), activated (width, height),
//   display-control (channel id, once the client opened the channel), layout
//   (monitors: left, top, width, height, flags, orientation, desktop_scale,
//   device_scale), painted (rects), resized (width, height) or resized
//   (error), logon-notice (type), error-info (code), key (flags, code), unicode
//   (flags, code), mouse (flags, x, y), clip-caps (flags), clip-formats
//   (formats: id, name), clip-data-request (format), clip-data (ok, format, hex,
//   text, files: name, size, flags), clip-contents-request (stream, index, flags,
//   position, length), clip-contents (ok, stream, hex),
//   sound-formats (formats: rate, channels, bits), tone (frames) or tone (error),
//   disconnected.
#include <freerdp/channels/channels.h>
#include <freerdp/channels/wtsvc.h>
#include <freerdp/codec/audio.h>
#include <freerdp/freerdp.h>
#include <freerdp/listener.h>
#include <freerdp/peer.h>
#include <freerdp/server/cliprdr.h>
#include <freerdp/server/disp.h>
#include <freerdp/server/rdpsnd.h>
#include <freerdp/session.h>
#include <freerdp/settings.h>
#include <freerdp/utils/cliprdr_utils.h>
#include <winpr/crt.h>
#include <winpr/shell.h>
#include <winpr/ssl.h>
#include <winpr/synch.h>
#include <winpr/wtsapi.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Events come from the main loop and from channel callbacks that may run on threads of their own,
// so this lock keeps two events from mixing within one line of output.
std::mutex out_mutex;
// Without an indent argument dump() writes the object on one line and escapes newlines inside
// strings, so one event is one line. The flush matters because a test waits on the other end of a
// pipe. Strings in an event have to be UTF-8, since dump() throws on other bytes.
void emit(json event) {
  std::lock_guard lock(out_mutex);
  std::cout << event.dump() << "\n" << std::flush;
}

// The main function fills this from the command line before the listener opens. The answer size
// can change later through the "answer-size" command, and capabilities() reads it when a
// connection is set up. An empty sam leaves NLA off.
struct Options {
  int port = 0;
  std::string cert;
  std::string key;
  std::string sam;
  // The desktop size later connections are answered with (0: what they ask).
  std::uint32_t answer_width = 0;
  std::uint32_t answer_height = 0;
};
Options options;

// The count is in UTF-16 code units. Given a null output pointer and size 0, the converter
// allocates the result, which is why it is freed here. With zero units the text pointer is not
// read, so it may be null then. A failed conversion gives an empty string.
std::string utf8_of(const WCHAR* text, int units) {
  char* out = nullptr;
  if (units <= 0 || ConvertFromUnicode(CP_UTF8, 0, text, units, &out, 0, nullptr, nullptr) <= 0 || !out) return "";
  std::string s(out);
  free(out);
  return s;
}

// What the server's clipboard holds, and the format last asked of the client.
struct ClipState {
  std::string text;
  std::vector<std::uint8_t> dib;
  // An entry's index in the files vector is the index the client names in a contents request, and
  // it also seeds the byte pattern.
  struct File {
    std::string name;
    std::vector<std::uint8_t> data;
    std::uint32_t attributes = 0;
  };
  std::vector<File> files;
  // A data response does not say which format it carries, so command() stores the id here before
  // it asks and clip_data_response() reads it back.
  std::uint32_t requested = 0;
  // The client picks this id itself when it announces a file list. It is found by the format's
  // name and stays 0 until such a list has come.
  std::uint32_t client_file_list_id = 0;
};

// The id announced together with the name "FileGroupDescriptorW". A client asks for the list by
// this id, so the offer in command() and the test in clip_data_request() must use the same value.
constexpr UINT32 SERVER_FILE_LIST_ID = 0xC08A;

// Writes the high half of each byte first, so the byte 0xAB becomes "ab". A null pointer is fine
// as long as the size is 0, which the callers see to.
std::string hex_of(const BYTE* data, std::size_t size) {
  static const char* DIGITS = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(DIGITS[data[i] >> 4]);
    out.push_back(DIGITS[data[i] & 15]);
  }
  return out;
}

// Reads two digits at a time and ignores an odd last one: "0a1" gives the single byte 0x0A. The
// input must be hex digits, because std::stoi throws when it finds no number.
std::vector<std::uint8_t> bytes_of_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The contents of an offered file: byte i of file n is (i * 7 + n) mod 256.
std::vector<std::uint8_t> file_pattern(std::size_t size, std::size_t n) {
  std::vector<std::uint8_t> out(size);
  // The cast to 8 bits does the "mod 256": byte 40 of file 1 is 40 * 7 + 1 = 281, stored as 25.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + n);
  return out;
}

// The library allocates this block as ContextSize raw bytes and runs no C++ constructors on it. So
// context_new() has to set the members up by hand, and the mutex and the clipboard state are held
// by pointer. A new member with a constructor needs the same treatment there and in
// context_free().
struct PeerContext {
  // This must stay the first member: peer_of() casts the library's rdpContext pointer straight to
  // a PeerContext pointer.
  rdpContext base;
  HANDLE vcm;
  CliprdrServerContext* cliprdr;
  RdpsndServerContext* rdpsnd;
  DispServerContext* disp;
  UINT32 disp_channel_id;
  // Set by the sound channel's callback and read by tone() on the main loop, hence atomic.
  std::atomic<bool> sound_ready;
  // Turns true at the first activation and stays so through later resizes. It keeps the channels
  // from being started twice, lets display control open, and marks the connections that commands
  // may go to.
  bool activated;
  // Guards everything behind clip, which the command loop and the clipboard callbacks both use.
  std::mutex* clip_mutex;
  ClipState* clip;
  // The tone being sent.
  UINT32 tone_rate;
  UINT16 tone_format;
  // A tone is under way as long as tone_sent is below tone_frames. Both count stereo frames, not
  // single samples.
  int tone_frames;
  int tone_sent;
  std::chrono::steady_clock::time_point tone_start;
  // The desktop size the client asked for (0 until its capabilities came).
  UINT32 asked_width;
  UINT32 asked_height;
};

PeerContext* peer_of(rdpContext* context) { return reinterpret_cast<PeerContext*>(context); }

BOOL context_new(freerdp_peer* peer, rdpContext* context) {
  PeerContext* p = peer_of(context);
  // FreeRDP's WTS functions take the peer's context in place of a server name, hence the cast.
  // Their function table has to be registered first, which main does before it listens.
  p->vcm = WTSOpenServerA(reinterpret_cast<LPSTR>(peer->context));
  p->cliprdr = nullptr;
  p->rdpsnd = nullptr;
  p->asked_width = 0;
  p->asked_height = 0;
  p->disp = nullptr;
  p->disp_channel_id = 0;
  // The memory is raw, so the atomic is constructed in place rather than assigned to.
  new (&p->sound_ready) std::atomic<bool>(false);
  p->activated = false;
  p->clip_mutex = new std::mutex;
  p->clip = new ClipState;
  p->tone_rate = 0;
  p->tone_format = 0;
  p->tone_frames = 0;
  p->tone_sent = 0;
  // Failure may show as a null handle or as INVALID_HANDLE_VALUE, so both are tested.
  return p->vcm != nullptr && p->vcm != INVALID_HANDLE_VALUE;
}

// The order matters. The channels were created on vcm and their callbacks use the mutex and the
// clipboard state, so they are stopped and freed first, then vcm is closed, and the shared state
// is deleted last. Channels that never started are null and skipped.
void context_free(freerdp_peer*, rdpContext* context) {
  PeerContext* p = peer_of(context);
  if (p->cliprdr) {
    p->cliprdr->Stop(p->cliprdr);
    cliprdr_server_context_free(p->cliprdr);
  }
  if (p->rdpsnd) {
    p->rdpsnd->Stop(p->rdpsnd);
    rdpsnd_server_context_free(p->rdpsnd);
  }
  if (p->disp) disp_server_context_free(p->disp);
  if (p->vcm) WTSCloseServer(p->vcm);
  delete p->clip_mutex;
  delete p->clip;
}

// ---- clipboard

UINT clip_capabilities(CliprdrServerContext*, const CLIPRDR_CAPABILITIES* caps) {
  std::uint32_t flags = 0;
  const auto* set = caps->capabilitySets;
  for (UINT32 i = 0; i < caps->cCapabilitiesSets; ++i) {
    if (set->capabilitySetType == CB_CAPSTYPE_GENERAL) {
      flags = reinterpret_cast<const CLIPRDR_GENERAL_CAPABILITY_SET*>(set)->generalFlags;
    }
    // The sets differ in length, so the step to the next one goes by the length the set itself
    // gives, in bytes, and not by the size of the C++ type. When no general set is present the
    // reported flags are 0.
    set = reinterpret_cast<const CLIPRDR_CAPABILITY_SET*>(reinterpret_cast<const BYTE*>(set) + set->capabilitySetLength);
  }
  emit({{"event", "clip-caps"}, {"flags", flags}});
  return CHANNEL_RC_OK;
}

UINT clip_format_list(CliprdrServerContext* c, const CLIPRDR_FORMAT_LIST* list) {
  json formats = json::array();
  PeerContext* p = static_cast<PeerContext*>(c->custom);
  for (UINT32 i = 0; i < list->numFormats; ++i) {
    // Predefined formats such as CF_UNICODETEXT may come without a name, so a null one becomes an
    // empty string.
    const std::string name = list->formats[i].formatName ? list->formats[i].formatName : "";
    formats.push_back({{"id", list->formats[i].formatId}, {"name", name}});
    // The id of a named format is the sender's choice, so the name is what identifies the file
    // list. The id is kept for clip_data_response(), which parses the data as a file list when the
    // requested id matches.
    if (name == "FileGroupDescriptorW") {
      std::lock_guard lock(*p->clip_mutex);
      p->clip->client_file_list_id = list->formats[i].formatId;
    }
  }
  emit({{"event", "clip-formats"}, {"formats", formats}});
  CLIPRDR_FORMAT_LIST_RESPONSE response{};
  response.msgType = CB_FORMAT_LIST_RESPONSE;
  response.msgFlags = CB_RESPONSE_OK;
  return c->ServerFormatListResponse(c, &response);
}

// A null vector pointer means refusal and sends the fail flag with no data. An empty vector is
// still a success, with length 0 and a null data pointer.
UINT send_data(CliprdrServerContext* c, const std::vector<std::uint8_t>* data) {
  CLIPRDR_FORMAT_DATA_RESPONSE response{};
  response.msgType = CB_FORMAT_DATA_RESPONSE;
  response.msgFlags = data ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
  response.dataLen = data ? static_cast<UINT32>(data->size()) : 0;
  response.requestedFormatData = data && !data->empty() ? data->data() : nullptr;
  return c->ServerFormatDataResponse(c, &response);
}

// Answers from whichever offer is current. A format that was not offered, or whose content is
// empty, falls through to the refusal at the end, so the client gets a reply in each case.
UINT clip_data_request(CliprdrServerContext* c, const CLIPRDR_FORMAT_DATA_REQUEST* request) {
  emit({{"event", "clip-data-request"}, {"format", request->requestedFormatId}});
  PeerContext* p = static_cast<PeerContext*>(c->custom);
  // Held until the reply has been sent, because the DIB is passed by pointer and a new offer from
  // command() would otherwise clear it in the middle of sending.
  std::lock_guard lock(*p->clip_mutex);
  const ClipState& clip = *p->clip;
  if (request->requestedFormatId == CF_UNICODETEXT && !clip.text.empty()) {
    WCHAR* wide = nullptr;
    const int units = ConvertToUnicode(CP_UTF8, 0, clip.text.c_str(), -1, &wide, 0);  // with the NUL
    std::vector<std::uint8_t> data;
    // The count is in 16-bit units, so the byte length is twice that: "hi" is 3 units with its NUL
    // and goes out as 6 bytes.
    if (units > 0 && wide) data.assign(reinterpret_cast<BYTE*>(wide), reinterpret_cast<BYTE*>(wide) + units * 2);
    free(wide);
    return send_data(c, data.empty() ? nullptr : &data);
  }
  if (request->requestedFormatId == CF_DIB && !clip.dib.empty()) return send_data(c, &clip.dib);
  if (request->requestedFormatId == SERVER_FILE_LIST_ID && !clip.files.empty()) {
    std::vector<FILEDESCRIPTORW> descriptors(clip.files.size());
    for (std::size_t i = 0; i < clip.files.size(); ++i) {
      FILEDESCRIPTORW& d = descriptors[i];
      d = {};
      d.dwFlags = FD_FILESIZE | FD_ATTRIBUTES;
      d.dwFileAttributes = clip.files[i].attributes;
      // The low half is enough here, because the command reads a file's size as a 32-bit number.
      // The high half stays 0 from the reset above.
      d.nFileSizeLow = static_cast<DWORD>(clip.files[i].data.size());
      WCHAR* wide = nullptr;
      const int units = ConvertToUnicode(CP_UTF8, 0, clip.files[i].name.c_str(), -1, &wide, 0);
      // The name field has 260 units. Copying stops at 259 so that the last one, zeroed above,
      // still ends the string; a longer name is cut to 259 units.
      for (int k = 0; k < units && k < 259; ++k) d.cFileName[k] = wide[k];
      free(wide);
    }
    BYTE* list = nullptr;
    UINT32 length = 0;
    // The serialised list is allocated by the library, so it is copied into a vector and freed
    // before the reply. When serialising fails the client gets a refusal rather than no answer.
    if (cliprdr_serialize_file_list(descriptors.data(), static_cast<UINT32>(descriptors.size()), &list, &length) !=
        CHANNEL_RC_OK) {
      return send_data(c, nullptr);
    }
    std::vector<std::uint8_t> data(list, list + length);
    free(list);
    return send_data(c, &data);
  }
  return send_data(c, nullptr);
}

UINT clip_data_response(CliprdrServerContext* c, const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
  PeerContext* p = static_cast<PeerContext*>(c->custom);
  const bool ok = (response->msgFlags & CB_RESPONSE_OK) != 0;
  const BYTE* data = response->requestedFormatData;
  // A refused request may come without data, and then the size counts as 0 whatever the length
  // field says.
  const std::size_t size = data ? response->dataLen : 0;
  std::uint32_t requested, file_list_id;
  {
    std::lock_guard lock(*p->clip_mutex);
    // The response is taken to belong to the format asked for last. A test that wants correct
    // labels waits for one "clip-data" before it sends the next request.
    requested = p->clip->requested;
    file_list_id = p->clip->client_file_list_id;
  }
  json event{{"event", "clip-data"}, {"ok", ok}, {"format", requested}, {"hex", hex_of(data, size)}};
  if (requested == CF_UNICODETEXT) {
    // Two bytes make one unit, and trailing NULs are then dropped: the 6 bytes of "hi" with its
    // NUL are 3 units, of which 2 are converted. An odd last byte is ignored.
    int units = static_cast<int>(size / 2);
    const auto* wide = reinterpret_cast<const WCHAR*>(data);
    while (units > 0 && wide[units - 1] == 0) --units;
    event["text"] = utf8_of(wide, units);
  } else if (requested == file_list_id && ok) {
    FILEDESCRIPTORW* descriptors = nullptr;
    UINT32 count = 0;
    json files = json::array();
    if (cliprdr_parse_file_list(data, static_cast<UINT32>(size), &descriptors, &count) == CHANNEL_RC_OK) {
      for (UINT32 i = 0; i < count; ++i) {
        // The bound of 260 is the size of the name array. A name that fills it has no NUL to stop
        // at.
        int units = 0;
        while (units < 260 && descriptors[i].cFileName[units]) ++units;
        // The 64-bit size comes in two halves, and the high one is widened before the shift: high
        // 1 and low 0 give 4294967296.
        files.push_back({{"name", utf8_of(descriptors[i].cFileName, units)},
                         {"size", (std::uint64_t{descriptors[i].nFileSizeHigh} << 32) | descriptors[i].nFileSizeLow},
                         {"flags", descriptors[i].dwFlags}});
      }
    }
    // The pointer is still null if the parser allocated nothing, which free() accepts. The event
    // then carries an empty file list.
    free(descriptors);
    event["files"] = files;
  }
  emit(event);
  return CHANNEL_RC_OK;
}

UINT clip_contents_request(CliprdrServerContext* c, const CLIPRDR_FILE_CONTENTS_REQUEST* request) {
  PeerContext* p = static_cast<PeerContext*>(c->custom);
  // The high half is made 64 bits wide before the shift, as shifting a 32-bit value by 32 is
  // undefined.
  const std::uint64_t position = (std::uint64_t{request->nPositionHigh} << 32) | request->nPositionLow;
  emit({{"event", "clip-contents-request"},
        {"stream", request->streamId},
        {"index", request->listIndex},
        {"flags", request->dwFlags},
        {"position", position},
        {"length", request->cbRequested}});
  std::vector<std::uint8_t> data;
  bool ok = false;
  {
    std::lock_guard lock(*p->clip_mutex);
    if (request->listIndex < p->clip->files.size()) {
      const auto& file = p->clip->files[request->listIndex].data;
      // A position equal to the file's size is accepted and gives a successful, empty answer. One
      // past that is refused, which also keeps the iterators below within the file.
      if (request->dwFlags == FILECONTENTS_RANGE && position <= file.size()) {
        ok = true;
        // A range that runs over the end is shortened: for a file of 100 bytes, position 90 and
        // length 20 end at 100 and return 10 bytes.
        const std::size_t end = std::min<std::uint64_t>(file.size(), position + request->cbRequested);
        data.assign(file.begin() + static_cast<std::ptrdiff_t>(position), file.begin() + static_cast<std::ptrdiff_t>(end));
      } else if (request->dwFlags == FILECONTENTS_SIZE) {
        ok = true;
        const std::uint64_t size = file.size();
        // The size goes out as 8 bytes with the lowest first, so 300 becomes 2C 01 and six zero
        // bytes.
        for (int i = 0; i < 8; ++i) data.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
      }
    }
  }
  // The bytes were copied under the lock, so the reply is sent without holding it. The stream id
  // is returned as received, because the client uses it to match the answer to its request.
  CLIPRDR_FILE_CONTENTS_RESPONSE response{};
  response.msgType = CB_FILECONTENTS_RESPONSE;
  response.msgFlags = ok ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
  response.streamId = request->streamId;
  response.cbRequested = static_cast<UINT32>(data.size());
  response.requestedData = data.empty() ? nullptr : data.data();
  return c->ServerFileContentsResponse(c, &response);
}

UINT clip_contents_response(CliprdrServerContext*, const CLIPRDR_FILE_CONTENTS_RESPONSE* response) {
  const bool ok = (response->msgFlags & CB_RESPONSE_OK) != 0;
  emit({{"event", "clip-contents"},
        {"ok", ok},
        {"stream", response->streamId},
        {"hex", hex_of(response->requestedData, response->requestedData ? response->cbRequested : 0)}});
  return CHANNEL_RC_OK;
}

// The client's answer to an offer produces no event. A test sees that an offer arrived when the
// client asks for its data.
UINT clip_ok_list_response(CliprdrServerContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) { return CHANNEL_RC_OK; }

// Handlers are set before Start, since the channel can call them as soon as it runs. On failure
// p->cliprdr goes back to null, and command() then reports clipboard commands as "bad-command".
void start_clipboard(PeerContext* p) {
  p->cliprdr = cliprdr_server_context_new(p->vcm);
  if (!p->cliprdr) return;
  CliprdrServerContext* c = p->cliprdr;
  // This is how the callbacks find their connection, as they are given nothing but the channel's
  // context.
  c->custom = p;
  c->rdpcontext = &p->base;
  c->useLongFormatNames = TRUE;
  c->streamFileClipEnabled = TRUE;
  c->fileClipNoFilePaths = TRUE;
  c->canLockClipData = FALSE;
  // With this set the library itself sends the server's capabilities and the ready message that
  // open the clipboard exchange.
  c->autoInitializationSequence = TRUE;
  c->ClientCapabilities = clip_capabilities;
  c->ClientFormatList = clip_format_list;
  c->ClientFormatListResponse = clip_ok_list_response;
  c->ClientFormatDataRequest = clip_data_request;
  c->ClientFormatDataResponse = clip_data_response;
  c->ClientFileContentsRequest = clip_contents_request;
  c->ClientFileContentsResponse = clip_contents_response;
  if (c->Start(c) != CHANNEL_RC_OK) {
    cliprdr_server_context_free(c);
    p->cliprdr = nullptr;
  }
}

// ---- sound

AUDIO_FORMAT pcm(UINT32 rate) {
  AUDIO_FORMAT f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 2;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 4;
  f.nAvgBytesPerSec = rate * 4;
  return f;
}

constexpr UINT32 SERVER_RATES[] = {48000, 22050, 44100};

// The client's formats are listed in their own order, because a wave is sent by its index in that
// list. tone() looks up this index in the same array.
void sound_activated(RdpsndServerContext* context) {
  json formats = json::array();
  for (UINT16 i = 0; i < context->num_client_formats; ++i) {
    const AUDIO_FORMAT& f = context->client_formats[i];
    formats.push_back({{"rate", f.nSamplesPerSec}, {"channels", f.nChannels}, {"bits", f.wBitsPerSample},
                       {"tag", f.wFormatTag}});
  }
  // Ready before the line goes out: a test that reads it may ask for a tone
  // at once.
  static_cast<PeerContext*>(context->data)->sound_ready = true;
  emit({{"event", "sound-formats"}, {"formats", formats}});
}

void start_sound(PeerContext* p) {
  p->rdpsnd = rdpsnd_server_context_new(p->vcm);
  if (!p->rdpsnd) return;
  RdpsndServerContext* s = p->rdpsnd;
  s->data = p;
  s->rdpcontext = &p->base;
  // The library frees the formats with the context.
  s->num_server_formats = sizeof SERVER_RATES / sizeof SERVER_RATES[0];
  s->server_formats = audio_formats_new(s->num_server_formats);
  for (std::size_t i = 0; i < s->num_server_formats; ++i) s->server_formats[i] = pcm(SERVER_RATES[i]);
  // Points into the array the context owns, so it stays valid as long as the context does.
  s->src_format = &s->server_formats[0];
  s->latency = 50;
  s->Activated = sound_activated;
  // TRUE asks the library to serve this channel on a thread of its own, so sound_activated() can
  // run beside the main loop. On failure the pointer is cleared and tone() reports that the
  // channel is not open.
  if (s->Initialize(s, TRUE) != CHANNEL_RC_OK) {
    rdpsnd_server_context_free(s);
    p->rdpsnd = nullptr;
  }
}

// Checks the request and notes what to send, but sends nothing: pace_tone() does that on the main
// loop's later passes. A new tone replaces one still being sent. Success shows as the "tone" event
// with frames, after the last block.
void tone(PeerContext* p, UINT32 rate, int ms) {
  RdpsndServerContext* s = p->rdpsnd;
  if (!s || !p->sound_ready) {
    emit({{"event", "tone"}, {"error", "the sound channel is not open"}});
    return;
  }
  int index = -1;
  // The match is exact on tag, rate, channels and bits, since the samples are sent without
  // conversion. If several entries match, the last one is used.
  for (UINT16 i = 0; i < s->num_client_formats; ++i) {
    const AUDIO_FORMAT& f = s->client_formats[i];
    if (f.wFormatTag == WAVE_FORMAT_PCM && f.nSamplesPerSec == rate && f.nChannels == 2 && f.wBitsPerSample == 16) {
      index = i;
    }
  }
  if (index < 0) {
    emit({{"event", "tone"}, {"error", "the client offers no such format"}, {"rate", rate}});
    return;
  }
  p->tone_format = static_cast<UINT16>(index);
  p->tone_rate = rate;
  // The length in frames: 48000 a second for 200 ms is 9600.
  p->tone_frames = static_cast<int>(rate) * ms / 1000;
  p->tone_sent = 0;
  p->tone_start = std::chrono::steady_clock::now();
}

// Sends the tone's blocks as a sound source would, at the pace they play
// (the client drops what arrives too far ahead of it).
void pace_tone(PeerContext* p) {
  // Also what keeps the closing event from repeating: once the tone has been sent in full, later
  // passes return here.
  if (p->tone_frames <= p->tone_sent || !p->rdpsnd) return;
  RdpsndServerContext* s = p->rdpsnd;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - p->tone_start).count();
  const int block = static_cast<int>(p->tone_rate) / 20;  // 50 ms
  // The frames that should have played by now, at most the whole tone. At rate 48000 and 120 ms
  // this is 5760; with blocks of 2400 two have gone out, and the third waits until 150 ms.
  const int due = std::min<int>(p->tone_frames, static_cast<int>(elapsed * p->tone_rate / 1000));
  // A block goes out once it is due in full. The second condition covers the end of the tone,
  // where the remainder can be shorter than a block and would otherwise never be due.
  while (p->tone_sent < p->tone_frames && (p->tone_sent + block <= due || due == p->tone_frames)) {
    const int chunk = std::min(block, p->tone_frames - p->tone_sent);
    std::vector<std::int16_t> samples(static_cast<std::size_t>(chunk) * 2);
    for (int k = 0; k < chunk; ++k) {
      // Counted from the start of the tone rather than of the block, so the sine wave runs on
      // without a jump between blocks.
      const int i = p->tone_sent + k;
      const auto v =
          static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2.0 * M_PI * 440.0 * i / p->tone_rate)));
      samples[2 * k] = v;
      samples[2 * k + 1] = v;
    }
    // The samples as they are, in a Wave2 PDU: the library's own encoder
    // would pass 16-bit PCM through a converter.
    const auto at = static_cast<UINT16>(p->tone_sent * 1000 / p->tone_rate);
    // The size is in bytes, two for each sample, so a block of 2400 frames is 4800 samples or 9600
    // bytes. The timestamp is the block's place in the tone in milliseconds, cut to 16 bits.
    if (s->SendSamples2(s, p->tone_format, samples.data(), samples.size() * 2, at, at) != CHANNEL_RC_OK) {
      emit({{"event", "tone"}, {"error", "send failed"}});
      // Ends the tone, so the next pass neither tries again nor reports it as complete.
      p->tone_frames = 0;
      return;
    }
    p->tone_sent += chunk;
  }
  if (p->tone_sent >= p->tone_frames) {
    emit({{"event", "tone"}, {"frames", p->tone_sent}, {"rate", p->tone_rate}});
  }
}

// ---- display control

// The client's monitor layouts, as its display-control channel sent them
// (on the channel's own thread).
UINT on_layout(DispServerContext*, const DISPLAY_CONTROL_MONITOR_LAYOUT_PDU* pdu) {
  // Works from the PDU alone and touches no state of the connection, so it needs no lock besides
  // the one in emit().
  json monitors = json::array();
  for (UINT32 i = 0; i < pdu->NumMonitors; ++i) {
    const DISPLAY_CONTROL_MONITOR_LAYOUT& m = pdu->Monitors[i];
    monitors.push_back({{"left", m.Left},
                        {"top", m.Top},
                        {"width", m.Width},
                        {"height", m.Height},
                        {"flags", m.Flags},
                        {"orientation", m.Orientation},
                        {"desktop_scale", m.DesktopScaleFactor},
                        {"device_scale", m.DeviceScaleFactor}});
  }
  emit({{"event", "layout"}, {"monitors", monitors}});
  return CHANNEL_RC_OK;
}

// Keeps the id the library gave display control, so that dvc_created() can tell this channel's
// answer from that of other dynamic channels.
BOOL disp_channel_assigned(DispServerContext* context, UINT32 channel_id) {
  static_cast<PeerContext*>(context->custom)->disp_channel_id = channel_id;
  return TRUE;
}

// The client answered a dynamic channel's creation: for display control, the
// server's capabilities follow, and the client may send layouts.
BOOL dvc_created(void* data, UINT32 channel_id, INT32 status) {
  auto* p = static_cast<PeerContext*>(data);
  // The callback is registered for the connection's dynamic channels in general, so answers for a
  // channel other than display control are passed over.
  if (!p->disp || channel_id != p->disp_channel_id) return TRUE;
  // A negative status means that the client did not open the channel.
  if (status < 0) {
    emit({{"event", "display-control"}, {"error", status}});
    return TRUE;
  }
  // Sends the monitor limits set in start_display_control(). The success event follows it, so a
  // test that has read the event knows that the capabilities went out.
  if (p->disp->DisplayControlCaps(p->disp) != CHANNEL_RC_OK) {
    emit({{"event", "display-control"}, {"error", "the capabilities were not sent"}});
    return TRUE;
  }
  emit({{"event", "display-control"}, {"channel", channel_id}});
  return TRUE;
}

// Opens display control once the dynamic channels are ready.
void start_display_control(PeerContext* p) {
  // The main loop calls this on each pass, as the dynamic channel transport becomes ready some
  // time after activation. Once p->disp is set it returns at once, so a channel that failed to
  // open is not tried again.
  if (p->disp || !p->activated || !WTSVirtualChannelManagerIsChannelJoined(p->vcm, "drdynvc") ||
      WTSVirtualChannelManagerGetDrdynvcState(p->vcm) != DRDYNVC_STATE_READY) {
    return;
  }
  p->disp = disp_server_context_new(p->vcm);
  if (!p->disp) return;
  DispServerContext* d = p->disp;
  d->custom = p;
  d->rdpcontext = &p->base;
  // These limits go to the client in the capabilities. The protocol multiplies them to get the
  // largest total area: 16 * 8192 * 8192 pixels.
  d->MaxNumMonitors = 16;
  d->MaxMonitorAreaFactorA = 8192;
  d->MaxMonitorAreaFactorB = 8192;
  d->DispMonitorLayout = on_layout;
  d->ChannelIdAssigned = disp_channel_assigned;
  // Registered before Open, because the client's answer to the channel's creation arrives through
  // this callback.
  WTSVirtualChannelManagerSetDVCCreationCallback(p->vcm, dvc_created, p);
  if (d->Open(d) != CHANNEL_RC_OK) emit({{"event", "display-control"}, {"error", "the channel did not open"}});
}

// ---- pictures

// One 32-bit uncompressed bitmap of a single colour; the rows go bottom-up.
BOOL send_bitmap(freerdp_peer* peer, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                 std::uint32_t rgb) {
  std::vector<BYTE> pixels(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < pixels.size(); i += 4) {
    // The bytes go blue, green, red, then a filler, so 0xFF0000 (red) is stored as 00 00 FF FF.
    pixels[i] = static_cast<BYTE>(rgb);
    pixels[i + 1] = static_cast<BYTE>(rgb >> 8);
    pixels[i + 2] = static_cast<BYTE>(rgb >> 16);
    pixels[i + 3] = 0xFF;
  }
  BITMAP_DATA data{};
  data.destLeft = x;
  data.destTop = y;
  // The right and bottom edges are inclusive: x 10 and width 64 end at 73. Width and height must
  // not be 0, or the subtraction goes wrong; the loops in paint() make no call for an empty
  // rectangle.
  data.destRight = x + w - 1;
  data.destBottom = y + h - 1;
  data.width = w;
  data.height = h;
  data.bitsPerPixel = 32;
  data.bitmapLength = static_cast<UINT32>(pixels.size());
  // The update refers to the pixels rather than holding them, so the vector has to live until
  // BitmapUpdate returns.
  data.bitmapDataStream = pixels.data();
  data.compressed = FALSE;
  BITMAP_UPDATE update{};
  update.count = 1;
  update.number = 1;
  update.rectangles = &data;
  update.skipCompression = TRUE;
  return peer->update->BitmapUpdate(peer->update->context, &update);
}

// Fills the part of a rectangle inside the desktop in pieces of at most
// 64 x 64 pixels, or (raw) sends it as one bitmap as given.
void paint(PeerContext* p, const json& c, bool raw) {
  freerdp_peer* peer = p->base.peer;
  const rdpSettings* s = peer->settings;
  const std::uint32_t x = c.value("x", 0u), y = c.value("y", 0u), rgb = c.value("color", 0u);
  std::uint32_t w = c.value("width", 0u), h = c.value("height", 0u);
  // send_bitmap() builds 32-bit pixels and nothing else, so a client that settled on another depth
  // gets an error event instead of a picture.
  if (s->ColorDepth != 32) {
    emit({{"event", "painted"}, {"error", "the client's colour depth is " + std::to_string(s->ColorDepth)}});
    return;
  }
  if (!raw) {
    // Comparing first keeps the unsigned subtraction from wrapping. On a 640 wide desktop x 600
    // and width 100 leave 40, while x 700 leaves 0; nothing is sent then and the event reports 0
    // rects.
    w = x < s->DesktopWidth ? std::min(w, s->DesktopWidth - x) : 0;
    h = y < s->DesktopHeight ? std::min(h, s->DesktopHeight - y) : 0;
  }
  int rects = 0;
  constexpr std::uint32_t PIECE = 64;
  // A raw paint steps by the full height and width, so each loop runs once. Otherwise 100 x 100
  // pixels go as pieces of 64 and 36 in each direction, 4 rects in total.
  for (std::uint32_t top = 0; top < h; top += raw ? h : PIECE) {
    for (std::uint32_t left = 0; left < w; left += raw ? w : PIECE) {
      const std::uint32_t pw = raw ? w : std::min(PIECE, w - left), ph = raw ? h : std::min(PIECE, h - top);
      if (!send_bitmap(peer, x + left, y + top, pw, ph, rgb)) {
        emit({{"event", "painted"}, {"error", "the bitmap update was not sent"}});
        return;
      }
      ++rects;
    }
  }
  emit({{"event", "painted"}, {"rects", rects}});
}

void resize(PeerContext* p, std::uint32_t width, std::uint32_t height) {
  freerdp_peer* peer = p->base.peer;
  rdpSettings* s = peer->settings;
  if (!s->DesktopResize) {
    emit({{"event", "resized"}, {"error", "the client does not take a desktop resize"}});
    return;
  }
  // The new size is stored first because the reactivation announces what the settings hold.
  // paint() clips against the same two values from here on.
  s->DesktopWidth = width;
  s->DesktopHeight = height;
  if (!peer->update->DesktopResize(peer->update->context)) {
    emit({{"event", "resized"}, {"error", "the resize was not sent"}});
    return;
  }
  // Says that the resize was sent. The client has taken it when the next "activated" event comes.
  emit({{"event", "resized"}, {"width", width}, {"height", height}});
}

void logon_notice(PeerContext* p, const std::string& type) {
  rdpUpdate* u = p->base.peer->update;
  // The records live on the stack for the length of the call, and the casts are there because the
  // library's fields are not const.
  logon_info info{};
  info.sessionId = 1;
  info.username = const_cast<char*>("tester");
  info.domain = const_cast<char*>("");
  logon_info_ex extended{};
  // Stays FALSE for a type that none of the branches knows, so such a type is reported as "not
  // sent".
  BOOL ok = FALSE;
  if (type == "logon") {
    ok = u->SaveSessionInfo(u->context, INFO_TYPE_LOGON, &info);
  } else if (type == "long") {
    ok = u->SaveSessionInfo(u->context, INFO_TYPE_LOGON_LONG, &info);
  } else if (type == "plain") {
    ok = u->SaveSessionInfo(u->context, INFO_TYPE_LOGON_PLAIN_NOTIFY, nullptr);
  } else if (type == "extended") {
    extended.haveCookie = TRUE;
    extended.LogonId = 1;
    ok = u->SaveSessionInfo(u->context, INFO_TYPE_LOGON_EXTENDED_INF, &extended);
  }
  if (!ok) {
    emit({{"event", "logon-notice"}, {"error", "not sent"}, {"type", type}});
    return;
  }
  emit({{"event", "logon-notice"}, {"type", type}});
}

// ---- the peer

BOOL post_connect(freerdp_peer* peer) {
  rdpSettings* s = peer->settings;
  const PeerContext* p = peer_of(peer->context);
  auto str = [](const char* v) { return std::string(v ? v : ""); };
  json monitors = json::array();
  // Bounded by the array's size as well as by the count, so a count larger than the array cannot
  // read past its end.
  for (UINT32 i = 0; i < s->MonitorCount && i < s->MonitorDefArraySize; ++i) {
    const rdpMonitor& m = s->MonitorDefArray[i];
    monitors.push_back(
        {{"left", m.x}, {"top", m.y}, {"width", m.width}, {"height", m.height}, {"primary", m.is_primary != 0}});
  }
  // The size reported is what the client asked for. By now capabilities() may have put the answer
  // size into the settings, so they serve only when no asked size was recorded.
  emit({{"event", "client-info"},
        {"address", str(s->ClientAddress)},
        {"username", str(s->Username)},
        {"domain", str(s->Domain)},
        {"hostname", str(s->ClientHostname)},
        {"width", p->asked_width != 0 ? p->asked_width : s->DesktopWidth},
        {"height", p->asked_height != 0 ? p->asked_height : s->DesktopHeight},
        {"build", s->ClientBuild},
        {"keyboard_layout", s->KeyboardLayout},
        {"monitors", monitors}});
  return TRUE;
}

// Before the server's capabilities go out: the desktop size they answer
// with. A client keeps its own size unless they also carry the
// desktop-resize flag.
BOOL capabilities(freerdp_peer* peer) {
  PeerContext* p = peer_of(peer->context);
  // Zero means not yet recorded. Later calls must leave the values alone, since by then the
  // settings may hold an answered or resized desktop instead of the client's wish.
  if (p->asked_width == 0) {
    p->asked_width = peer->settings->DesktopWidth;
    p->asked_height = peer->settings->DesktopHeight;
  }
  // Both have to be set, so "answer-size" with 0 x 0 turns the override off for connections that
  // come later.
  if (options.answer_width > 0 && options.answer_height > 0) {
    peer->settings->DesktopWidth = options.answer_width;
    peer->settings->DesktopHeight = options.answer_height;
    peer->settings->DesktopResize = TRUE;
  }
  return TRUE;
}

// Runs again after a resize, so the clipboard and sound are started the first time only, and only
// if the client joined their channels. The event is sent each time with the size then in force.
// Display control is left to the main loop, as its transport may not be ready yet.
BOOL activate(freerdp_peer* peer) {
  PeerContext* p = peer_of(peer->context);
  if (!p->activated) {
    p->activated = true;
    if (WTSVirtualChannelManagerIsChannelJoined(p->vcm, "cliprdr")) start_clipboard(p);
    if (WTSVirtualChannelManagerIsChannelJoined(p->vcm, "rdpsnd")) start_sound(p);
  }
  emit({{"event", "activated"}, {"width", peer->settings->DesktopWidth}, {"height", peer->settings->DesktopHeight}});
  return TRUE;
}

// Presses and releases both come through here, and the flags tell them apart. They are passed on
// undecoded for the test to judge.
BOOL on_key(rdpInput*, UINT16 flags, UINT16 code) {
  emit({{"event", "key"}, {"flags", flags}, {"code", code}});
  return TRUE;
}
BOOL on_unicode(rdpInput*, UINT16 flags, UINT16 code) {
  emit({{"event", "unicode"}, {"flags", flags}, {"code", code}});
  return TRUE;
}
BOOL on_mouse(rdpInput*, UINT16 flags, UINT16 x, UINT16 y) {
  emit({{"event", "mouse"}, {"flags", flags}, {"x", x}, {"y", y}});
  return TRUE;
}
// Accepts the client's lock-key state without reporting it.
BOOL on_sync(rdpInput*, UINT32) { return TRUE; }

// The live connections, oldest first. Entries are added by accepted() and must be removed by
// whoever calls drop(), as that frees the peer. The list has no lock and is used on the main
// thread.
std::vector<freerdp_peer*> peers;

BOOL accepted(freerdp_listener*, freerdp_peer* peer) {
  // The size and the two context functions must be set before freerdp_peer_context_new(), which
  // allocates that many bytes and calls context_new().
  peer->ContextSize = sizeof(PeerContext);
  peer->ContextNew = context_new;
  peer->ContextFree = context_free;
  if (!freerdp_peer_context_new(peer)) {
    freerdp_peer_free(peer);
    return FALSE;
  }
  rdpSettings* s = peer->settings;
  freerdp_settings_set_string(s, FreeRDP_CertificateFile, options.cert.c_str());
  freerdp_settings_set_string(s, FreeRDP_PrivateKeyFile, options.key.c_str());
  // Turning off the older RDP security leaves TLS, plus NLA when a SAM file was given.
  freerdp_settings_set_bool(s, FreeRDP_RdpSecurity, FALSE);
  freerdp_settings_set_bool(s, FreeRDP_TlsSecurity, TRUE);
  freerdp_settings_set_bool(s, FreeRDP_NlaSecurity, options.sam.empty() ? FALSE : TRUE);
  if (!options.sam.empty()) freerdp_settings_set_string(s, FreeRDP_NtlmSamFile, options.sam.c_str());
  freerdp_settings_set_uint32(s, FreeRDP_ColorDepth, 32);
  // With the graphics pipeline and these codecs off, the bitmap updates that paint() sends are the
  // way pictures reach the client.
  freerdp_settings_set_bool(s, FreeRDP_SupportGraphicsPipeline, FALSE);
  freerdp_settings_set_bool(s, FreeRDP_RemoteFxCodec, FALSE);
  freerdp_settings_set_bool(s, FreeRDP_NSCodec, FALSE);
  peer->Capabilities = capabilities;
  peer->PostConnect = post_connect;
  peer->Activate = activate;
  peer->input->KeyboardEvent = on_key;
  peer->input->UnicodeKeyboardEvent = on_unicode;
  peer->input->MouseEvent = on_mouse;
  peer->input->SynchronizeEvent = on_sync;
  if (!peer->Initialize(peer)) {
    freerdp_peer_context_free(peer);
    freerdp_peer_free(peer);
    return FALSE;
  }
  peers.push_back(peer);
  return TRUE;
}

// Freeing the context runs context_free(), which stops the channels, so the event goes out after
// their callbacks have ended. The pointer is dead afterwards, and the caller has to take it out of
// peers.
void drop(freerdp_peer* peer) {
  peer->Disconnect(peer);
  freerdp_peer_context_free(peer);
  freerdp_peer_free(peer);
  emit({{"event", "disconnected"}});
}

// Ends a connection whose last PDU the client must still read. Closing a
// socket with the client's data unread sends a reset, which can overtake
// what was sent before it (the client fails on its next write, or the
// kernel drops what is still queued). So: FIN after what was sent, read and
// discard until the client closes (at most 5 s), then let go.
void drop_after_delivery(freerdp_peer* peer) {
  const int fd = peer->sockfd;
  // If the socket is already gone the shutdown fails, and there is nothing left to wait for.
  if (fd >= 0 && ::shutdown(fd, SHUT_WR) == 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    char sink[4096];
    while (true) {
      // Worked out anew on each round, so the 5 seconds limit the whole wait and not each read.
      // The main loop stands still meanwhile, and other connections are served after it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      // 0 means the client has closed its side. EAGAIN and EINTR are no end of the connection, so
      // the loop polls again.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
  }
  drop(peer);
}

PeerContext* latest_active() {
  // Searched from the newest, so after a reconnect commands go to the new connection even if the
  // old one is still in the list.
  for (auto it = peers.rbegin(); it != peers.rend(); ++it) {
    PeerContext* p = peer_of((*it)->context);
    if (p->activated) return p;
  }
  return nullptr;
}

void command(const std::string& line) {
  // The last argument turns exceptions off: a malformed line comes back as a discarded value and
  // is answered with an event, and the server goes on.
  json c = json::parse(line, nullptr, false);
  if (c.is_discarded() || !c.contains("cmd")) {
    emit({{"event", "bad-command"}, {"line", line}});
    return;
  }
  const std::string name = c["cmd"].get<std::string>();
  if (name == "disconnect") {
    // Takes connections that have not been activated as well. The list is cleared right after,
    // since its pointers are freed by then.
    for (auto* peer : peers) drop(peer);
    peers.clear();
    return;
  }
  // Handled before the search for an active connection, because it is meant to be sent before the
  // client connects.
  if (name == "answer-size") {
    options.answer_width = c.value("width", 0u);
    options.answer_height = c.value("height", 0u);
    emit({{"event", "answer-size"}, {"width", options.answer_width}, {"height", options.answer_height}});
    return;
  }
  PeerContext* p = latest_active();
  if (!p) {
    emit({{"event", "bad-command"}, {"line", line}, {"error", "no active connection"}});
    return;
  }
  if (name.starts_with("clip-offer-") && p->cliprdr) {
    CLIPRDR_FORMAT format{CF_UNICODETEXT, nullptr};
    {
      std::lock_guard lock(*p->clip_mutex);
      ClipState& clip = *p->clip;
      // An offer replaces the one before it, whatever its kind, so a format offered earlier is
      // refused from now on.
      clip.text.clear();
      clip.dib.clear();
      clip.files.clear();
      if (name == "clip-offer-text") {
        clip.text = c.value("text", "");
      } else if (name == "clip-offer-dib") {
        clip.dib = bytes_of_hex(c.value("hex", ""));
        format.formatId = CF_DIB;
      } else {
        for (const auto& f : c.value("files", json::array())) {
          // The file's number is the length of the list before it is added: 0 for the first, 1 for
          // the second.
          clip.files.push_back({f.value("name", ""), file_pattern(f.value("size", 0u), clip.files.size()),
                                f.value("directory", false) ? 0x10u : 0x80u});
        }
        format = {SERVER_FILE_LIST_ID, const_cast<char*>("FileGroupDescriptorW")};
      }
    }
    // Announced after the contents are in place and the lock is released, because the client may
    // ask for the data at once and clip_data_request() takes the same lock.
    CLIPRDR_FORMAT_LIST list{};
    list.msgType = CB_FORMAT_LIST;
    list.numFormats = 1;
    list.formats = &format;
    p->cliprdr->ServerFormatList(p->cliprdr, &list);
  } else if ((name == "clip-request-text" || name == "clip-request") && p->cliprdr) {
    const std::uint32_t id = name == "clip-request-text" ? CF_UNICODETEXT : c.value("format", 0u);
    {
      std::lock_guard lock(*p->clip_mutex);
      // Stored before the request is sent, as the response may arrive on another thread before
      // this function returns.
      p->clip->requested = id;
    }
    CLIPRDR_FORMAT_DATA_REQUEST request{};
    request.msgType = CB_FORMAT_DATA_REQUEST;
    request.dataLen = 4;  // the library writes the header's length as given
    request.requestedFormatId = id;
    p->cliprdr->ServerFormatDataRequest(p->cliprdr, &request);
  } else if (name == "clip-request-contents" && p->cliprdr) {
    CLIPRDR_FILE_CONTENTS_REQUEST request{};
    request.msgType = CB_FILECONTENTS_REQUEST;
    request.dataLen = 28;
    request.streamId = c.value("stream", 1u);
    request.listIndex = c.value("index", 0u);
    request.dwFlags = c.value("flags", 2u);
    // Positions are taken as 32-bit numbers, and the high half stays 0 from the initialisation.
    request.nPositionLow = c.value("position", 0u);
    request.cbRequested = c.value("length", 0u);
    p->cliprdr->ServerFileContentsRequest(p->cliprdr, &request);
  } else if (name == "tone") {
    tone(p, c.value("rate", 48000u), c.value("ms", 200));
  } else if (name == "paint" || name == "paint-raw") {
    paint(p, c, name == "paint-raw");
  } else if (name == "resize") {
    resize(p, c.value("width", 1024u), c.value("height", 768u));
  } else if (name == "logon-notice") {
    logon_notice(p, c.value("type", "logon"));
  } else if (name == "error-info") {
    rdpRdp* rdp = p->base.rdp;
    const std::uint32_t code = c.value("code", 0u);
    // Stores the code in the connection, from where the send call below takes it.
    freerdp_set_error_info(rdp, code);
    if (!freerdp_send_error_info(rdp)) {
      emit({{"event", "error-info"}, {"error", "not sent"}});
      return;
    }
    emit({{"event", "error-info"}, {"code", code}});
    if (c.value("disconnect", true)) {
      // The list holds peers and not contexts, so the entry is found by its context. After the
      // drop p is no longer valid, and the erase invalidates the iterator, so the loop must end
      // there.
      for (auto it = peers.begin(); it != peers.end(); ++it) {
        if (peer_of((*it)->context) == p) {
          drop_after_delivery(*it);
          peers.erase(it);
          break;
        }
      }
    }
  } else {
    // Besides unknown names, this catches clipboard commands on a connection whose clipboard
    // channel did not start.
    emit({{"event", "bad-command"}, {"line", line}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are read in pairs. An unknown flag is skipped with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") options.port = std::atoi(argv[i + 1]);
    if (flag == "--cert") options.cert = argv[i + 1];
    if (flag == "--key") options.key = argv[i + 1];
    if (flag == "--sam") options.sam = argv[i + 1];
  }
  if (options.port <= 0 || options.cert.empty() || options.key.empty()) {
    std::cerr << "usage: corvane-test-rdp-server --port P --cert CERT --key KEY [--sam FILE]\n";
    return 2;
  }
  // Writes to a connection already ended at our side (the TLS close after
  // drop_after_delivery's FIN) fail with EPIPE instead of ending the server.
  std::signal(SIGPIPE, SIG_IGN);
  winpr_InitializeSSL(WINPR_SSL_INIT_DEFAULT);
  // Needed before the first connection, since context_new() opens its channel manager through this
  // table.
  WTSRegisterWtsApiFunctionTable(FreeRDP_InitWtsApi());
  freerdp_listener* listener = freerdp_listener_new();
  listener->PeerAccepted = accepted;
  if (!listener->Open(listener, "127.0.0.1", static_cast<UINT16>(options.port))) {
    std::cerr << "cannot listen on port " << options.port << "\n";
    freerdp_listener_free(listener);
    return 1;
  }
  // Sent once the port is open, so a test that has read this line can connect without retrying.
  emit({{"event", "listening"}, {"port", options.port}});
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
  HANDLE input = CreateFileDescriptorEventA(nullptr, FALSE, FALSE, 0, WINPR_FD_READ);
  // Holds the start of a line whose end has not been read yet, from one pass to the next.
  std::string pending;
  bool running = true;
  while (running) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD count = listener->GetEventHandles(listener, handles, 32);
    handles[count++] = input;
    for (auto* peer : peers) {
      // Leaves room for a peer's 32 handles and its channel event. A peer that no longer fits is
      // not waited on, but the loop below still serves it whenever the wait ends.
      if (count + 34 >= MAXIMUM_WAIT_OBJECTS) break;
      count += peer->GetEventHandles(peer, handles + count, 32);
      handles[count++] = WTSVirtualChannelManagerGetEventHandle(peer_of(peer->context)->vcm);
    }
    bool toning = false;
    for (auto* peer : peers) toning = toning || peer_of(peer->context)->tone_frames > peer_of(peer->context)->tone_sent;
    // A running tone needs short waits to keep its pace. Otherwise 100 ms is the longest that
    // start_display_control() goes without another look.
    WaitForMultipleObjects(count, handles, FALSE, toning ? 5 : 100);
    if (!listener->CheckFileDescriptor(listener)) break;
    char buffer[4096];
    // Reads until standard input has nothing more; it is non-blocking, so the read then fails
    // instead of stopping the loop. End of input ends the server after this pass, and complete
    // lines already read are still carried out.
    while (true) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n == 0) running = false;
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    // Commands run before the walk over the peers, not during it, because they can drop
    // connections and change the list.
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty()) command(line);
    }
    for (auto it = peers.begin(); it != peers.end();) {
      freerdp_peer* peer = *it;
      // The first check serves the connection itself and the second its channels. When either
      // fails the peer is dropped, and erase() gives the next entry to go on with.
      if (!peer->CheckFileDescriptor(peer) ||
          !WTSVirtualChannelManagerCheckFileDescriptor(peer_of(peer->context)->vcm)) {
        drop(peer);
        it = peers.erase(it);
      } else {
        start_display_control(peer_of(peer->context));
        pace_tone(peer_of(peer->context));
        ++it;
      }
    }
  }
  // Connections are dropped before the listener is closed, so each one still gets its
  // "disconnected" event when the server ends.
  for (auto* peer : peers) drop(peer);
  peers.clear();
  CloseHandle(input);
  listener->Close(listener);
  freerdp_listener_free(listener);
  return 0;
}
