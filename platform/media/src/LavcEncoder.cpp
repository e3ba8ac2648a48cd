/*
 * Turns raw 4:2:0 pictures into coded packets for the encoder components. The format message is
 * first reduced to an EncoderSettings, from which the libavcodec context is opened, and opened
 * again when a new bit rate cannot be applied in place. process() then sends, in this order, the
 * output format, the parameter sets if the codec has them, and the packets of each picture.
 * Pictures are numbered for the encoder, and m_ptsByIndex leads from that number back to the
 * caller's time. setParameters() mostly leaves marks that the next process() call acts on.
 */
#include "LavcEncoder.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "media/MediaCodecConstants.h"

namespace android {
namespace media_internal {
namespace {

int AlignUp(int value, uint32_t align) {
  // An alignment of 0 or 1 means none, which also keeps 0 out of the division.
  if (align <= 1) return value;
  return static_cast<int>((static_cast<uint32_t>(value) + align - 1) / align * align);
}

// The input buffer lends its memory to the frame; the encoders copy a
// picture before the send call returns.
void NoFree(void* /*opaque*/, uint8_t* /*data*/) {}

// VBV size for the rate modes: about 1 s for plain CBR, a few frames for
// the video-call mode, none for VBR.
int64_t VbvBits(const EncoderSettings& s) {
  // Half a second of bits is the larger value from 8 fps up, four frames' worth below that:
  // 1000000 bit/s at 5 fps gives 800000 and not 500000.
  if (s.vendorVtCbr) return std::max<int64_t>(s.bitrate / 2, s.bitrate * 4 / std::max(s.fps, 1));
  if (s.bitrateMode == BITRATE_MODE_CBR) return s.bitrate;
  return 0;
}

// Serves both a context about to be opened and a running one. Without a VBV size the peak rate is
// cleared too, which leaves only the average.
void ApplyRate(const EncoderSettings& s, AVCodecContext* ctx) {
  ctx->bit_rate = s.bitrate;
  int64_t vbv = VbvBits(s);
  ctx->rc_max_rate = vbv ? s.bitrate : 0;
  ctx->rc_buffer_size = static_cast<int>(vbv);
}

}  // namespace

// Leaves *value alone when the key is missing, so callers can preset a default. Floats lose their
// fraction: 29.97 becomes 29.
bool FindNumber(const AMessage& msg, const char* name, int64_t* value) {
  int32_t i32;
  int64_t i64;
  float f;
  if (msg.findInt32(name, &i32)) {
    *value = i32;
  } else if (msg.findInt64(name, &i64)) {
    *value = i64;
  } else if (msg.findFloat(name, &f)) {
    *value = static_cast<int64_t>(f);
  } else {
    return false;
  }
  return true;
}

// Works on a local copy, so *settings is written only when the whole format has been accepted.
status_t ReadEncoderSettings(const AMessage& format, EncoderSettings* settings) {
  EncoderSettings s;
  int64_t v = 0;
  if (!FindNumber(format, "width", &v)) return BAD_VALUE;
  s.width = static_cast<int>(v);
  if (!FindNumber(format, "height", &v)) return BAD_VALUE;
  s.height = static_cast<int>(v);
  // Both sides must be even, as each chroma sample covers two by two pixels.
  if (s.width < 2 || s.height < 2 || s.width > 4096 || s.height > 4096 || (s.width & 1) ||
      (s.height & 1)) {
    return BAD_VALUE;
  }
  int64_t color = COLOR_FormatYUV420SemiPlanar;
  FindNumber(format, "color-format", &color);
  if (color == COLOR_FormatYUV420Planar) {
    s.nv12 = false;
  } else if (color != COLOR_FormatYUV420SemiPlanar && color != COLOR_FormatYUV420Flexible) {
    return BAD_VALUE;
  }
  s.colorFormat = static_cast<int32_t>(color);
  Layout l = CurrentLayout();
  int64_t stride = s.width, sliceHeight = s.height;
  FindNumber(format, "stride", &stride);
  FindNumber(format, "slice-height", &sliceHeight);
  // A stride smaller than the width is raised to it before alignment, and likewise the slice
  // height, so rows never overlap.
  s.stride = AlignUp(std::max<int>(static_cast<int>(stride), s.width), l.strideAlign);
  s.sliceHeight = AlignUp(std::max<int>(static_cast<int>(sliceHeight), s.height), l.sliceHeightAlign);
  // The planar chroma stride and the V plane's offset are halves of these.
  if ((s.stride & 1) || (s.sliceHeight & 1)) return BAD_VALUE;

  s.bitrate = 1000000;
  if (FindNumber(format, "bitrate", &v) && v > 0) s.bitrate = v;
  s.fps = 30;
  // A rate outside 1 to 240 is ignored, not clamped: 300 gives 30.
  if (FindNumber(format, "frame-rate", &v) && v > 0 && v <= 240) s.fps = static_cast<int>(v);
  int64_t interval = 1;
  FindNumber(format, "i-frame-interval", &interval);
  if (interval < 0) {
    s.gop = 1 << 20;  // only the first frame and requested ones are key frames
  } else {
    // Seconds become frames: 2 at 30 fps gives 60. An interval of 0 gives 1, every picture a key
    // frame, and so does 0.5, whose fraction FindNumber() drops.
    s.gop = static_cast<int>(std::min<int64_t>(std::max<int64_t>(interval * s.fps, 1), 1 << 20));
  }
  if (FindNumber(format, "bitrate-mode", &v)) {
    s.bitrateMode = static_cast<int>(v);
    s.vendorVtCbr = v == BITRATE_MODE_VENDOR_VT_CBR;
  }
  if (FindNumber(format, "vendor.nvl-enc-output.vt-call.value", &v) && v == 1) s.vendorVtCbr = true;
  if (FindNumber(format, "profile", &v)) s.profile = static_cast<int>(v);
  if (FindNumber(format, "level", &v)) s.level = static_cast<int>(v);
  int64_t qi = 0, qp = 0;
  if (FindNumber(format, "VideoMinQP_I", &qi) | FindNumber(format, "VideoMinQP_P", &qp)) {
    s.qmin = static_cast<int>(std::max<int64_t>(1, std::min(qi ? qi : qp, qp ? qp : qi)));
  }
  qi = qp = 0;
  // Here the larger of the two limits wins, capped at 51.
  if (FindNumber(format, "VideoMaxQP_I", &qi) | FindNumber(format, "VideoMaxQP_P", &qp)) {
    s.qmax = static_cast<int>(std::min<int64_t>(51, std::max(qi, qp)));
  }
  if (s.qmax < s.qmin) return BAD_VALUE;
  // The key counts bits and the setting bytes: 12000 becomes 1500. Values under 512 bits are
  // ignored.
  if (FindNumber(format, "nResynchMarkerSpacing_size", &v) && v >= 8 * 64) {
    s.sliceMaxBytes = static_cast<int>(std::min<int64_t>(v / 8, 1 << 20));
  }
  *settings = s;
  return OK;
}

// On success the caller owns the context; on failure *out stays null and nothing is left
// allocated.
status_t OpenEncoderContext(const EncoderKind& kind, const EncoderSettings& s,
                            AVCodecContext** out) {
  *out = nullptr;
  const AVCodec* codec = avcodec_find_encoder_by_name(kind.encoderName(s.width, s.height));
  if (!codec) return NAME_NOT_FOUND;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return NO_MEMORY;
  ctx->width = s.width;
  ctx->height = s.height;
  // Must agree with what wrapInput() delivers: NV12 input for an encoder that does not take it
  // arrives converted to planar.
  ctx->pix_fmt = s.nv12 && kind.takesNV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  // One tick is one frame, which is why process() stamps pictures with a running index and not
  // with microseconds.
  ctx->time_base = AVRational{1, s.fps};
  ctx->framerate = AVRational{s.fps, 1};
  ctx->gop_size = s.gop;
  ctx->keyint_min = s.gop;
  ctx->max_b_frames = 0;
  ctx->qmin = s.qmin;
  ctx->qmax = s.qmax;
  ctx->thread_count = 1;
  ctx->flags |= AV_CODEC_FLAG_CLOSED_GOP;
  // Puts the parameter sets into extradata, where emitConfig() picks them up.
  if (kind.parameterSets) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ApplyRate(s, ctx);
  AVDictionary* options = nullptr;
  // Comes after the quantiser and rate fields are set, because a codec's hook may read and adjust
  // them, as the H.263 one does.
  status_t status = kind.setOptions(s, ctx, &options);
  if (status == OK && avcodec_open2(ctx, codec, &options) < 0) status = BAD_VALUE;
  // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on every
  // path.
  av_dict_free(&options);
  if (status != OK) {
    avcodec_free_context(&ctx);
    return status;
  }
  *out = ctx;
  return OK;
}

bool CopyNV12ToFrame(const uint8_t* y, const uint8_t* uv, int stride, AVFrame* frame) {
  // The encoder may still hold a reference to the last picture's buffer; the frame then gets a new
  // one instead of overwriting it.
  if (av_frame_make_writable(frame) < 0) return false;
  const int w = frame->width, h = frame->height;
  switch (frame->format) {
    case AV_PIX_FMT_NV12:
      libyuv::CopyPlane(y, stride, frame->data[0], frame->linesize[0], w, h);
      libyuv::CopyPlane(uv, stride, frame->data[1], frame->linesize[1], w, (h + 1) / 2);
      return true;
    case AV_PIX_FMT_YUV420P:
      return libyuv::NV12ToI420(y, stride, uv, stride, frame->data[0], frame->linesize[0],
                                frame->data[1], frame->linesize[1], frame->data[2],
                                frame->linesize[2], w, h) == 0;
    default:
      return false;
  }
}

LavcEncoder::~LavcEncoder() { close(); }

status_t LavcEncoder::configure(const AMessage& format, InputLayout* layout,
                                sp<AMessage>* outputFormat) {
  EncoderSettings s;
  // Read before close(), so that a format refused here leaves the current encoder as it was.
  status_t status = ReadEncoderSettings(format, &s);
  if (status != OK) return status;
  close();
  m_settings = s;
  status = open();
  if (status != OK) return status;

  sp<AMessage> bufferFormat = new AMessage();
  bufferFormat->setInt32("width", s.width);
  bufferFormat->setInt32("height", s.height);
  bufferFormat->setInt32("stride", s.stride);
  bufferFormat->setInt32("slice-height", s.sliceHeight);
  bufferFormat->setInt32("color-format", s.colorFormat);
  layout->bufferFormat = bufferFormat;
  const size_t inputCapacity = CurrentLayout().inputCapacity;
  layout->capacity = inputCapacity ? inputCapacity
                                   : static_cast<size_t>(s.stride) * s.sliceHeight * 3 / 2;
  layout->count = 4;
  layout->outputCount = 8;
  // One byte per pixel plus 64 KiB: 1280x720 gives 987136.
  layout->outputCapacity = static_cast<size_t>(s.width) * s.height + 65536;

  m_outputFormat = new AMessage();
  m_outputFormat->setString("mime", m_kind.mime);
  m_outputFormat->setInt32("width", s.width);
  m_outputFormat->setInt32("height", s.height);
  m_outputFormat->setInt32("bitrate", static_cast<int32_t>(s.bitrate));
  m_outputFormat->setInt32("frame-rate", s.fps);
  *outputFormat = m_outputFormat;
  m_formatSent = false;
  m_ended = false;
  return OK;
}

// Shared by configure() and the reopening in process(). It leaves m_formatSent alone, so a
// reopened encoder does not announce the format again, but its new parameter sets are sent.
status_t LavcEncoder::open() {
  const EncoderSettings& s = m_settings;
  m_frame = av_frame_alloc();
  m_packet = av_packet_alloc();
  if (!m_frame || !m_packet) {
    close();
    return NO_MEMORY;
  }
  status_t status = OpenEncoderContext(m_kind, s, &m_ctx);
  // The planar frame exists only for NV12 input that has to be converted.
  const bool direct = !s.nv12 || m_kind.takesNV12;
  if (status == OK && !direct) {
    m_planar = av_frame_alloc();
    if (!m_planar) {
      status = NO_MEMORY;
    } else {
      m_planar->format = AV_PIX_FMT_YUV420P;
      m_planar->width = s.width;
      m_planar->height = s.height;
      if (av_frame_get_buffer(m_planar, 0) < 0) status = NO_MEMORY;
    }
  }
  if (status != OK) {
    close();
    return status;
  }
  m_configPending = m_kind.parameterSets;
  return OK;
}

// Nothing is drained first, so the times of pictures still inside the encoder are dropped with it.
// Open() also uses it to clean up after a partial failure.
void LavcEncoder::close() {
  avcodec_free_context(&m_ctx);
  av_frame_free(&m_frame);
  av_frame_free(&m_planar);
  av_packet_free(&m_packet);
  m_ptsByIndex.clear();
}

bool LavcEncoder::wrapInput(const uint8_t* data, size_t size) {
  const EncoderSettings& s = m_settings;
  const size_t stride = s.stride, chroma = stride * s.sliceHeight;
  const size_t w = s.width, h = s.height;
  uint8_t* y = const_cast<uint8_t*>(data);
  uint8_t* c = y + chroma;
  // Also clears data[0], by which process() later tells a wrapped input from a converted one.
  av_frame_unref(m_frame);
  if (s.nv12) {
    // The last chroma row needs only its w bytes, not a full stride. For 176x144 with stride 192
    // that is 27648 + 71 * 192 + 176 = 41456 bytes, where whole rows would take 41472.
    if (size < chroma + (h / 2 - 1) * stride + w) return false;
    if (!m_kind.takesNV12) return CopyNV12ToFrame(y, c, s.stride, m_planar);
    m_frame->format = AV_PIX_FMT_NV12;
    m_frame->data[0] = y;
    m_frame->data[1] = c;
    m_frame->linesize[0] = m_frame->linesize[1] = s.stride;
  } else {
    const size_t cstride = stride / 2;
    const size_t vOffset = chroma + (s.sliceHeight / 2) * cstride;
    if (size < vOffset + (h / 2 - 1) * cstride + w / 2) return false;
    m_frame->format = AV_PIX_FMT_YUV420P;
    m_frame->data[0] = y;
    m_frame->data[1] = c;
    m_frame->data[2] = y + vOffset;
    m_frame->linesize[0] = s.stride;
    m_frame->linesize[1] = m_frame->linesize[2] = static_cast<int>(cstride);
  }
  m_frame->width = s.width;
  m_frame->height = s.height;
  // With a buffer reference in place libavcodec can refer to the picture; a frame without one
  // would be copied when it is sent.
  m_frame->buf[0] = av_buffer_create(y, static_cast<int>(size), NoFree, nullptr, 0);
  return m_frame->buf[0] != nullptr;
}

void LavcEncoder::emitConfig(int64_t ptsUs, std::deque<CodecOutput>* out) {
  // An encoder without extradata simply sends no configuration buffer.
  if (!m_ctx || !m_ctx->extradata || m_ctx->extradata_size <= 0) return;
  CodecOutput o;
  AppendNormalized(m_kind.syntax, m_ctx->extradata, static_cast<size_t>(m_ctx->extradata_size),
                   &o.bytes);
  if (o.bytes.empty()) return;
  o.size = o.bytes.size();
  o.ptsUs = ptsUs;
  o.flags = BUFFER_FLAG_CODEC_CONFIG;
  out->push_back(std::move(o));
}

void LavcEncoder::drain(std::deque<CodecOutput>* out) {
  while (avcodec_receive_packet(m_ctx, m_packet) == 0) {
    CodecOutput o;
    // The packet's pts is the picture's index. Packets come in input order, as there are no
    // B-frames, so entries before the match belong to pictures that gave no packet and are erased
    // with it.
    auto it = std::find_if(m_ptsByIndex.begin(), m_ptsByIndex.end(),
                           [this](const auto& e) { return e.first == m_packet->pts; });
    if (it != m_ptsByIndex.end()) {
      o.ptsUs = it->second;
      m_ptsByIndex.erase(m_ptsByIndex.begin(), std::next(it));
    }
    if (m_kind.parameterSets) {
      o.bytes.reserve(static_cast<size_t>(m_packet->size) + 64);
      AppendNormalized(m_kind.syntax, m_packet->data, static_cast<size_t>(m_packet->size), &o.bytes);
    } else {
      o.bytes.assign(m_packet->data, m_packet->data + m_packet->size);
    }
    o.flags = (m_packet->flags & AV_PKT_FLAG_KEY) ? static_cast<uint32_t>(BUFFER_FLAG_KEY_FRAME) : 0u;
    av_packet_unref(m_packet);
    if (o.bytes.empty()) continue;
    o.size = o.bytes.size();
    out->push_back(std::move(o));
  }
}

void LavcEncoder::process(const uint8_t* data, size_t size, int64_t ptsUs, uint32_t flags,
                          std::deque<CodecOutput>* out) {
  // After the end of stream, input is ignored until the next configure().
  if (m_ended) return;
  // Reopening waits for this point, between two pictures, and comes before the checks below
  // because open() marks the new parameter sets as pending.
  if (m_reopenPending) {
    m_reopenPending = false;
    close();
    if (open() != OK) {
      m_ended = true;
      return;
    }
  }
  if (!m_ctx) return;
  if (!m_formatSent) {
    CodecOutput o;
    o.kind = CodecOutput::kFormatChanged;
    o.format = m_outputFormat;
    out->push_back(std::move(o));
    m_formatSent = true;
  }
  if (m_configPending) {
    emitConfig(ptsUs, out);
    m_configPending = false;
  }
  if (size > 0 && wrapInput(data, size)) {
    // wrapInput() leaves m_frame empty when it has converted the picture into m_planar.
    AVFrame* frame = m_frame->data[0] ? m_frame : m_planar;
    frame->pts = m_nextIndex;
    // Set every time, since m_planar is reused and would otherwise keep the forced type of an
    // earlier picture.
    frame->pict_type = m_syncPending ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    m_syncPending = false;
    // The entry has to exist before drain() looks for it. A refused picture does not use up its
    // index.
    if (avcodec_send_frame(m_ctx, frame) == 0) m_ptsByIndex.emplace_back(m_nextIndex++, ptsUs);
    // Lets go of the caller's memory before the input buffer is handed back.
    av_frame_unref(m_frame);
    drain(out);
  }
  if (flags & BUFFER_FLAG_END_OF_STREAM) {
    // A null frame asks the encoder for whatever it still holds, so the end marker follows the
    // last packet.
    avcodec_send_frame(m_ctx, nullptr);
    drain(out);
    CodecOutput eos;
    eos.ptsUs = ptsUs;
    eos.flags = BUFFER_FLAG_END_OF_STREAM;
    out->push_back(std::move(eos));
    m_ended = true;
  }
}

void LavcEncoder::setParameters(const AMessage& params) {
  int64_t v = 0;
  // The key's presence is enough; its value is not read.
  if (params.contains("request-sync")) m_syncPending = true;
  // An unchanged rate is ignored, which spares a needless reopening and the key frame that comes
  // with it.
  if (FindNumber(params, "video-bitrate", &v) && v > 0 && v != m_settings.bitrate) {
    m_settings.bitrate = v;
    if (m_kind.rateChangeInPlace && m_ctx) {
      ApplyRate(m_settings, m_ctx);  // taken up with the next frame
    } else {
      m_reopenPending = true;
    }
  }
}

}  // namespace media_internal
}  // namespace android
