/*
 * Encodes BGRA frames to H.264 or HEVC Annex-B packets with FFmpeg, on a VAAPI device or with
 * libx264 and libx265. encode checks the frame, opens a session on demand, converts the pixels to
 * 4:2:0, submits them and takes back at most one packet. A session is tied to one size and codec;
 * a change of either, or a bitrate the encoder cannot take while running, leads to a new one at
 * the next frame. Frame index, timestamp queue and parameter sets belong to the session and start
 * afresh with it.
 */
#include "corvane_host_linux/encoder.h"

#include <algorithm>
#include <filesystem>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}
#include <libyuv/convert_from_argb.h>

#include "corvane_core/logging.h"
#include "corvane_proto/annex_b.h"

namespace corvane_host_linux::encoder {

namespace logging = corvane_core::logging;
namespace annex_b = corvane_proto::annex_b;

namespace {

constexpr std::string_view kTarget = "corvane_host_linux::encoder";
const std::string kEmptyOutput = "encoder produced empty Annex-B output (frame dropped?)";

// Options the encoder can do without: a refusal is logged at debug.
void set_optional(void* obj, const char* key, const char* value) {
  if (const int rc = av_opt_set(obj, key, value, 0); rc < 0) {
    logging::debug(kTarget, "ignoring optional encoder option failure: " +
                                av_failure(std::string("av_opt_set(") + key + ")", rc));
  }
}

}  // namespace

std::string av_failure(std::string_view call, int code) {
  return std::string(call) + " failed: AVERROR " + std::to_string(code);
}

std::uint64_t data_rate_limit_bytes(std::uint32_t bits_per_second) noexcept {
  // The division comes first and drops up to 7 bits: 8,000,000 bit/s gives 1,000,000 and then
  // 2,000,000 bytes, two seconds' worth at the average rate. The product is 64 bits wide, so it
  // cannot overflow.
  return 2 * std::uint64_t{bits_per_second / 8};
}

std::expected<std::shared_ptr<AVBufferRef>, VaapiRefusal> open_vaapi_device(const std::string& dri_dir) {
  std::vector<std::string> nodes;
  std::error_code ec;
  // With ec the constructor does not throw on a missing or unreadable directory but yields an
  // empty range, which ends as the "no render node" refusal.
  for (const auto& entry : std::filesystem::directory_iterator(dri_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("renderD")) nodes.push_back(entry.path().string());
  }
  // The flag is true when there is no node at all, and false below, where a node exists but could
  // not be opened.
  if (nodes.empty()) return std::unexpected(VaapiRefusal{true, "no render node under " + dri_dir});
  // Directory order is unspecified; sorting makes the choice repeatable, for example renderD128
  // before renderD129. Only the first node is tried.
  std::sort(nodes.begin(), nodes.end());
  AVBufferRef* device = nullptr;
  const int rc = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nodes.front().c_str(), nullptr, 0);
  if (rc < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, text, sizeof text);
    return std::unexpected(
        VaapiRefusal{false, av_failure("av_hwdevice_ctx_create(" + nodes.front() + ")", rc) + " (" + text + ")"});
  }
  // The deleter drops this one reference; the device itself lives until frame contexts made from
  // it have released theirs.
  return std::shared_ptr<AVBufferRef>(device, [](AVBufferRef* b) { av_buffer_unref(&b); });
}

bool software_encoder_available() { return avcodec_find_encoder_by_name("libx264") != nullptr; }

std::expected<std::vector<std::uint8_t>, std::string> probe_codecs(traits::VideoEncoder& encoder,
                                                                    const std::vector<std::uint8_t>& codecs) {
  // A small mid-grey keyframe: every codec and device takes this size.
  traits::CapturedFrame frame;
  frame.width = 320;
  frame.height = 240;
  // Four bytes per pixel: 320 * 4 * 240 = 307,200 bytes, just what encode demands for this size.
  frame.pixels.assign(std::size_t{frame.width} * 4 * frame.height, 0x80);
  std::vector<std::uint8_t> working;
  std::string failures;
  for (const std::uint8_t codec : codecs) {
    // Changes the encoder's codec for good, so a caller that cares about the earlier choice has to
    // restore it, as probe does.
    encoder.set_codec(codec == traits::CODEC_HEVC);
    auto packet = encoder.encode(frame, true);
    // An empty packet counts as a failure too; reasons are collected and reported only if no codec
    // works.
    if (packet && !packet->payload.empty()) {
      working.push_back(codec);
      continue;
    }
    if (!failures.empty()) failures += "; ";
    failures += std::string(codec == traits::CODEC_HEVC ? "hevc" : "h264") + ": " +
                (packet ? std::string("an empty packet") : packet.error());
  }
  if (working.empty()) return std::unexpected("no codec encoded a test frame (" + failures + ")");
  return working;
}

FfmpegVideoEncoder::FfmpegVideoEncoder(Backend backend, EncoderConfig config, std::shared_ptr<AVBufferRef> vaapi_device)
    : backend_(backend), config_(config), vaapi_device_(std::move(vaapi_device)) {
  if (backend_ == Backend::Vaapi) {
    // Both codecs are listed without asking the device; probe later narrows the list to those that
    // encode a frame.
    offered_ = {traits::CODEC_HEVC, traits::CODEC_H264};
    return;
  }
  if (avcodec_find_encoder_by_name("libx264") != nullptr) offered_.push_back(traits::CODEC_H264);
  if (avcodec_find_encoder_by_name("libx265") != nullptr) offered_.push_back(traits::CODEC_HEVC);
}

std::expected<void, std::string> FfmpegVideoEncoder::probe() {
  // Saved because the probe switches codecs as it goes.
  const bool hevc = hevc_;
  auto working = probe_codecs(*this, offered_);
  // The probe's session and frame count are not the stream's.
  close_session();
  frame_index_ = 0;
  params_sent_ = false;
  hevc_ = hevc;
  // On failure offered_ keeps its earlier contents.
  if (!working) return std::unexpected(working.error());
  offered_ = std::move(*working);
  return {};
}

FfmpegVideoEncoder::~FfmpegVideoEncoder() {
  close_session();
  // The packet is reused across sessions, so close_session leaves it alone and it is freed here.
  av_packet_free(&packet_);
}

traits::EncoderBackendKind FfmpegVideoEncoder::backend_kind() const noexcept {
  return backend_ == Backend::Vaapi ? traits::EncoderBackendKind::HardwareVaapi
                                    : traits::EncoderBackendKind::SoftwareSync;
}

std::string_view FfmpegVideoEncoder::encoder_name() const noexcept {
  if (backend_ == Backend::Vaapi) return hevc_ ? "hevc_vaapi" : "h264_vaapi";
  return hevc_ ? "libx265" : "libx264";
}

void FfmpegVideoEncoder::close_session() {
  // These calls accept null and reset the pointers to null, so closing twice or after a
  // half-finished open does no harm. A null ctx_ is also how other methods see that no session is
  // open.
  avcodec_free_context(&ctx_);
  av_buffer_unref(&hw_frames_);
  av_frame_free(&frame_);
  av_frame_free(&hw_frame_);
  session_size_.reset();
  parameter_sets_.clear();
  timestamps_.clear();
}

std::expected<void, std::string> FfmpegVideoEncoder::ensure_session(std::uint32_t width, std::uint32_t height) {
  // The size compared is the even, cropped one, so 1367x768 and 1366x768 share a session.
  if (ctx_ != nullptr && !reopen_ && session_size_ == std::pair{width, height}) return {};
  close_session();
  reopen_ = false;
  frame_index_ = 0;
  // The new session has its own parameter sets, so its first keyframe must carry them again.
  params_sent_ = false;
  auto opened = open_session(width, height);
  // open_session can fail at many points and leaves what it had allocated; this drops it.
  if (!opened) close_session();
  return opened;
}

std::expected<void, std::string> FfmpegVideoEncoder::open_session(std::uint32_t width, std::uint32_t height) {
  const std::string name(encoder_name());
  const AVCodec* codec = avcodec_find_encoder_by_name(name.c_str());
  if (codec == nullptr) return std::unexpected("avcodec_find_encoder_by_name(" + name + ") returned NULL");
  ctx_ = avcodec_alloc_context3(codec);
  if (ctx_ == nullptr) return std::unexpected(std::string("avcodec_alloc_context3 returned NULL"));
  // A rate of 0 would make the time base 1/0.
  const int fps = static_cast<int>(std::clamp<std::uint32_t>(config_.expected_fps, 1, 1000));
  ctx_->width = static_cast<int>(width);
  ctx_->height = static_cast<int>(height);
  ctx_->time_base = AVRational{1, fps};
  ctx_->framerate = AVRational{fps, 1};
  ctx_->gop_size = static_cast<int>(std::min<std::uint32_t>(config_.gop_frames, std::numeric_limits<int>::max()));
  // Without B-frames the packets come out in the order of the frames, with no wait for later ones.
  ctx_->max_b_frames = 0;
  ctx_->bit_rate = config_.bit_rate;
  const std::uint64_t limit_bits = data_rate_limit_bytes(config_.bit_rate) * 8;
  ctx_->rc_max_rate = static_cast<std::int64_t>(limit_bits);
  // The buffer holds one second at the maximum rate: for 8,000,000 bit/s both are 16,000,000 bits.
  // The field is an int, hence the cap.
  ctx_->rc_buffer_size = static_cast<int>(std::min<std::uint64_t>(limit_bits, std::numeric_limits<int>::max()));
  // The global header flag puts the parameter sets into extradata, where they are read after
  // avcodec_open2.
  ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER | AV_CODEC_FLAG_LOW_DELAY;

  AVPixelFormat input_format = AV_PIX_FMT_YUV420P;
  if (backend_ == Backend::Vaapi) {
    input_format = AV_PIX_FMT_NV12;
    hw_frames_ = av_hwframe_ctx_alloc(vaapi_device_.get());
    if (hw_frames_ == nullptr) return std::unexpected(std::string("av_hwframe_ctx_alloc returned NULL"));
    auto* frames = reinterpret_cast<AVHWFramesContext*>(hw_frames_->data);
    frames->format = AV_PIX_FMT_VAAPI;
    frames->sw_format = AV_PIX_FMT_NV12;
    frames->width = ctx_->width;
    frames->height = ctx_->height;
    frames->initial_pool_size = 4;
    if (const int rc = av_hwframe_ctx_init(hw_frames_); rc < 0) return std::unexpected(av_failure("av_hwframe_ctx_init", rc));
    ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
    // The codec context gets its own reference and releases it when freed; hw_frames_ stays ours.
    ctx_->hw_frames_ctx = av_buffer_ref(hw_frames_);
    set_optional(ctx_->priv_data, "rc_mode", "VBR");
    set_optional(ctx_->priv_data, "async_depth", "1");
  } else {
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    set_optional(ctx_->priv_data, "preset", "ultrafast");
    set_optional(ctx_->priv_data, "tune", "zerolatency");
    // Makes a forced I-frame an IDR frame, so that a decoder can start at a keyframe requested
    // through encode.
    set_optional(ctx_->priv_data, "forced-idr", "1");
    if (hevc_) {
      set_optional(ctx_->priv_data, "profile", "main");
      set_optional(ctx_->priv_data, "x265-params", "log-level=error:rc-lookahead=0:bframes=0");
    } else {
      set_optional(ctx_->priv_data, "profile", "high");
      set_optional(ctx_->priv_data, "rc-lookahead", "0");
    }
  }
  if (const int rc = avcodec_open2(ctx_, codec, nullptr); rc < 0) return std::unexpected(av_failure("avcodec_open2", rc));

  // The parameter sets from the global header (SEI and other units left out).
  const auto which = hevc_ ? annex_b::Codec::Hevc : annex_b::Codec::H264;
  // extradata may be null with size 0, which gives an empty view and, in the end, empty
  // parameter_sets_.
  const annex_b::ByteView extradata(ctx_->extradata, static_cast<std::size_t>(std::max(ctx_->extradata_size, 0)));
  std::vector<annex_b::Bytes> sets;
  for (auto& unit : annex_b::starts_with_start_code(extradata) ? annex_b::split_annex_b(extradata)
                                                                 : std::vector<annex_b::Bytes>{}) {
    if (annex_b::is_parameter_set(which, unit)) sets.push_back(std::move(unit));
  }
  parameter_sets_ = annex_b::join_annex_b(sets);

  // For VAAPI this is the NV12 staging frame in system memory; for software it goes to the encoder
  // directly.
  frame_ = av_frame_alloc();
  if (frame_ == nullptr) return std::unexpected(std::string("av_frame_alloc returned NULL"));
  frame_->format = input_format;
  frame_->width = ctx_->width;
  frame_->height = ctx_->height;
  if (const int rc = av_frame_get_buffer(frame_, 0); rc < 0) return std::unexpected(av_failure("av_frame_get_buffer", rc));
  if (packet_ == nullptr) packet_ = av_packet_alloc();
  if (packet_ == nullptr) return std::unexpected(std::string("av_packet_alloc returned NULL"));

  // Set last, so that a session counts as matching only once everything above has succeeded.
  session_size_ = std::pair{width, height};
  logging::info(kTarget, "[CV-HOST-ENC] FFmpeg session configured",
                {{"encoder", encoder_name()}, {"w", width}, {"h", height}, {"gop_frames", config_.gop_frames},
                 {"expected_fps", config_.expected_fps}, {"hevc", hevc_}});
  return {};
}

std::expected<void, std::string> FfmpegVideoEncoder::fill_frame(const traits::CapturedFrame& frame) {
  // The encoder may still hold a reference to the last frame's buffer; this gives us a new one in
  // that case instead of overwriting it.
  if (const int rc = av_frame_make_writable(frame_); rc < 0) return std::unexpected(av_failure("av_frame_make_writable", rc));
  // BGRA in memory is libyuv's ARGB; both targets are BT.601 limited range,
  // chroma the mean of each 2x2 block.
  const int src_stride = static_cast<int>(frame.width * 4);
  if (backend_ != Backend::Vaapi) {
    // The stride covers the full source row, while width and height are the session's even ones.
    // For 1367 pixels the stride is 5468 but 1366 are converted, so the odd column is skipped
    // without skewing the rows.
    if (libyuv::ARGBToI420(frame.pixels.data(), src_stride, frame_->data[0], frame_->linesize[0], frame_->data[1],
                           frame_->linesize[1], frame_->data[2], frame_->linesize[2], frame_->width,
                           frame_->height) != 0) {
      return std::unexpected(std::string("ARGBToI420 refused the frame"));
    }
    return {};
  }
  if (libyuv::ARGBToNV12(frame.pixels.data(), src_stride, frame_->data[0], frame_->linesize[0], frame_->data[1],
                         frame_->linesize[1], frame_->width, frame_->height) != 0) {
    return std::unexpected(std::string("ARGBToNV12 refused the frame"));
  }
  // Each frame gets a surface from the pool. Dropping our reference first lets the old one return
  // there once the encoder has released it too.
  av_frame_free(&hw_frame_);
  hw_frame_ = av_frame_alloc();
  if (hw_frame_ == nullptr) return std::unexpected(std::string("av_frame_alloc returned NULL"));
  if (const int rc = av_hwframe_get_buffer(hw_frames_, hw_frame_, 0); rc < 0) {
    return std::unexpected(av_failure("av_hwframe_get_buffer", rc));
  }
  if (const int rc = av_hwframe_transfer_data(hw_frame_, frame_, 0); rc < 0) {
    return std::unexpected(av_failure("av_hwframe_transfer_data", rc));
  }
  return {};
}

std::expected<traits::EncodedPacket, std::string> FfmpegVideoEncoder::encode(const traits::CapturedFrame& frame,
                                                                             bool force_keyframe) {
  // Computed in 64 bits: in 32 bits 32768x32768 would already wrap to 0.
  const std::uint64_t needed = std::uint64_t{frame.width} * 4 * frame.height;
  const std::string size = std::to_string(frame.width) + "x" + std::to_string(frame.height);
  if (needed == 0) return std::unexpected("zero frame dimensions (" + size + ")");
  if (frame.pixels.size() < needed) {
    return std::unexpected("BGRA buffer too small: have " + std::to_string(frame.pixels.size()) + " bytes, need " +
                           std::to_string(needed) + " for " + size);
  }
  // 4:2:0 needs even sizes: an odd last column or row is left out.
  const std::uint32_t width = frame.width & ~1u;
  const std::uint32_t height = frame.height & ~1u;
  // A side of 1 passes the zero test above but rounds down to 0.
  if (width == 0 || height == 0) return std::unexpected("unsupported frame dimensions (" + size + ")");
  if (auto s = ensure_session(width, height); !s) return std::unexpected(s.error());

  if (auto f = fill_frame(frame); !f) return std::unexpected(f.error());
  AVFrame* input = backend_ == Backend::Vaapi ? hw_frame_ : frame_;
  // The pts counts frames in units of 1/fps, not capture time; timestamps_ maps it back to the
  // capture timestamp.
  input->pts = static_cast<std::int64_t>(frame_index_);
  // The frame object may be reused, so the type is also reset when no keyframe is asked for.
  input->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  timestamps_.emplace_back(input->pts, frame.timestamp_us);
  // Entries normally leave with their packet; the cap bounds the queue when submitted frames yield
  // none.
  if (timestamps_.size() > 64) timestamps_.pop_front();
  ++frame_index_;  // counts every submitted frame, also one that fails

  if (const int rc = avcodec_send_frame(ctx_, input); rc < 0) return std::unexpected(av_failure("avcodec_send_frame", rc));
  const int rc = avcodec_receive_packet(ctx_, packet_);
  // The encoder wants more input before it gives a packet. The timestamp entry stays queued, so a
  // later packet for this frame still finds it.
  if (rc == AVERROR(EAGAIN)) return std::unexpected(kEmptyOutput);
  if (rc < 0) return std::unexpected(av_failure("avcodec_receive_packet", rc));

  const annex_b::ByteView data(packet_->data, static_cast<std::size_t>(packet_->size));
  traits::EncodedPacket out;
  // Start codes are brought to four bytes, or added where the packet has none, so payloads leave
  // in one format.
  out.payload = annex_b::starts_with_start_code(data) ? annex_b::with_four_byte_start_codes(data)
                                                      : annex_b::to_annex_b(data);
  out.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  out.timestamp_us = frame.timestamp_us;
  // The packet may belong to an earlier frame, so its pts decides; this frame's timestamp stands
  // if no entry matches.
  for (const auto& [pts, ts] : timestamps_) {
    if (pts == packet_->pts) out.timestamp_us = ts;
  }
  while (!timestamps_.empty() && timestamps_.front().first <= packet_->pts) timestamps_.pop_front();
  av_packet_unref(packet_);
  if (out.payload.empty()) return std::unexpected(kEmptyOutput);
  // The sets go out once per session, with the first keyframe that gets this far.
  if (out.keyframe && !params_sent_ && !parameter_sets_.empty()) {
    out.codec_config = parameter_sets_;
    params_sent_ = true;
  }
  return out;
}

void FfmpegVideoEncoder::set_bitrate(std::uint32_t bits_per_second) {
  // Stored even without a session, as the next one is configured from config_.
  config_.bit_rate = bits_per_second;
  if (ctx_ == nullptr) return;
  if (backend_ == Backend::Software && !hevc_) {
    // libx264 reconfigures itself at the next frame.
    const std::uint64_t limit_bits = data_rate_limit_bytes(bits_per_second) * 8;
    ctx_->bit_rate = bits_per_second;
    ctx_->rc_max_rate = static_cast<std::int64_t>(limit_bits);
    ctx_->rc_buffer_size = static_cast<int>(std::min<std::uint64_t>(limit_bits, std::numeric_limits<int>::max()));
    return;
  }
  // The other encoders get the new rate through a fresh session, opened by the next encode call.
  reopen_ = true;
}

void FfmpegVideoEncoder::set_codec(bool hevc) {
  // Setting the same codec again must not cost a running session.
  if (hevc == hevc_) return;
  hevc_ = hevc;
  // Size alone would still match in ensure_session; the null ctx_ is what forces a session for the
  // new codec.
  close_session();
  params_sent_ = false;
}

}  // namespace corvane_host_linux::encoder
