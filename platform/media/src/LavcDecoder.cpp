/*
 * Turns coded units into pictures for the decoder components. Each unit is copied into a padded
 * buffer and sent to libavcodec; the frames that come back queue in m_held, and the oldest leave
 * once more than m_delay are waiting. A picture whose size differs from the current one is
 * preceded by a format change, which also updates the geometry that later pictures use. Pixels are
 * not copied here: every picture carries a fill function that writes them when the output buffer
 * is known. configure() has to succeed before process() does anything.
 */
#include "LavcDecoder.h"

#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "media/MediaCodecConstants.h"
#include "media/MediaImage2.h"

namespace android {
namespace media_internal {
namespace {

// Rounds up to a multiple of align, which must not be 0: 1080 with 16 gives 1095 / 16 * 16 = 1088.
int AlignUp(int value, uint32_t align) {
  return static_cast<int>((static_cast<uint32_t>(value) + align - 1) / align * align);
}

}  // namespace

// One of the three keys set to 1 is enough; other values count as not asked.
bool LowLatencyAsked(const AMessage& format) {
  int64_t v = 0;
  return (FindNumber(format, "display-delay0", &v) && v == 1) ||
         (FindNumber(format, "vendor.nvl-dec-output.display-delay", &v) && v == 1) ||
         (FindNumber(format, "low-latency", &v) && v == 1);
}

status_t OpenDecoderContext(int codecId, bool lowDelay, AVCodecContext** out) {
  *out = nullptr;
  const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(codecId));
  if (!codec) return NAME_NOT_FOUND;
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) return NO_MEMORY;
  ctx->thread_count = 1;  // pictures in input order, nothing held by threads
  if (lowDelay) ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(ctx, codec, nullptr) < 0) {
    avcodec_free_context(&ctx);
    return BAD_VALUE;
  }
  *out = ctx;
  return OK;
}

// The chroma offset uses rows, the padded height, and not the picture's own, so dst must hold
// stride * rows * 3 / 2 bytes.
void WritePicture(const AVFrame& frame, bool nv12, int stride, int rows, uint8_t* dst) {
  uint8_t* chroma = dst + static_cast<size_t>(stride) * rows;
  const int w = frame.width, h = frame.height;
  if (nv12) {
    libyuv::I420ToNV12(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1],
                       frame.data[2], frame.linesize[2], dst, stride, chroma, stride, w, h);
  } else {
    // U and V rows are half a luma row, and V starts after rows / 2 of them. With stride 1920 and
    // 1088 rows, U is at 2088960 and V 544 * 960 = 522240 bytes later.
    const int cstride = stride / 2;
    uint8_t* v = chroma + static_cast<size_t>(rows / 2) * cstride;
    libyuv::I420Copy(frame.data[0], frame.linesize[0], frame.data[1], frame.linesize[1],
                     frame.data[2], frame.linesize[2], dst, stride, chroma, cstride, v, cstride,
                     w, h);
  }
}

LavcDecoder::~LavcDecoder() { close(); }

// Can run at any time and more than once, as the free calls accept null and reset the pointers.
// Pictures already handed out survive it, because their fill functions share ownership of the
// frame.
void LavcDecoder::close() {
  avcodec_free_context(&m_ctx);
  av_packet_free(&m_packet);
  av_buffer_unref(&m_unit);
  m_held.clear();
}

status_t LavcDecoder::configure(const AMessage& format, InputLayout* layout,
                                sp<AMessage>* outputFormat) {
  int64_t w = 0, h = 0;
  if (!FindNumber(format, "width", &w) || !FindNumber(format, "height", &h) || w < 2 || h < 2 ||
      w > 4096 || h > 4096) {
    return BAD_VALUE;
  }
  int64_t color = COLOR_FormatYUV420SemiPlanar;
  // A missing key leaves the semi-planar default in place.
  FindNumber(format, "color-format", &color);
  Layout l = CurrentLayout();
  m_strideAlign = 16;
  m_sliceAlign = 16;
  switch (color) {
    case COLOR_FormatYUV420Planar: m_nv12 = false; break;
    case COLOR_FormatYUV420SemiPlanar: m_nv12 = true; break;
    case COLOR_FormatYUV420Flexible: m_nv12 = l.flexibleAsNV12; break;
    case COLOR_FormatVendorSemiPlanar:
      m_nv12 = true;
      m_strideAlign = 128;
      m_sliceAlign = 32;
      break;
    default: return BAD_VALUE;
  }
  m_colorFormat = static_cast<int32_t>(color);
  // A low latency request overrides the layout's delay. A delay of 0, from either source, also
  // opens the decoder in low delay mode.
  m_delay = LowLatencyAsked(format) ? 0 : static_cast<size_t>(l.decoderOutputDelay);

  close();
  m_packet = av_packet_alloc();
  if (!m_packet) return NO_MEMORY;
  status_t status = OpenDecoderContext(m_codecId, m_delay == 0, &m_ctx);
  if (status != OK) {
    close();
    return status;
  }
  m_width = m_height = 0;
  sp<AMessage> inputFormat = new AMessage();
  inputFormat->setString("mime", m_mime);
  layout->bufferFormat = inputFormat;
  // Without a capacity from the layout, a unit may be as large as the raw picture but gets at
  // least 1 MiB: 176x144 would give only 38016 bytes.
  size_t raw = static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2;
  layout->capacity = l.inputCapacity ? l.inputCapacity : std::max<size_t>(raw, 1 << 20);
  layout->count = 6;
  layout->outputCount = 6;
  *outputFormat = makeFormat(static_cast<int>(w), static_cast<int>(h));
  // Relies on the stride and slice height that makeFormat() has just stored.
  layout->outputCapacity = static_cast<size_t>(m_stride) * m_sliceHeight * 3 / 2;
  // Zero matches no frame that receive() lets through, so release() sees a change of size at the
  // first one.
  m_width = m_height = 0;  // the first picture still announces its format
  return OK;
}

// Besides building the format it switches the decoder's geometry, so it must run before
// makePicture() for the first picture of a new size.
sp<AMessage> LavcDecoder::makeFormat(int width, int height) {
  m_width = width;
  m_height = height;
  m_stride = AlignUp(width, m_strideAlign);
  m_sliceHeight = AlignUp(height, m_sliceAlign);
  sp<AMessage> f = new AMessage();
  f->setString("mime", "video/raw");
  // Width and height carry the padded size; the visible one is in the crop, whose corners are
  // inclusive. 1920x1080 aligned to 16 reports 1920x1088 with crop 0, 0, 1919, 1079.
  f->setInt32("width", m_stride);
  f->setInt32("height", m_sliceHeight);
  f->setInt32("stride", m_stride);
  f->setInt32("slice-height", m_sliceHeight);
  f->setRect("crop", 0, 0, width - 1, height - 1);
  f->setInt32("color-format", m_colorFormat);
  if (m_colorFormat != COLOR_FormatVendorSemiPlanar) {
    MediaImage2 image = MakeMediaImage2(m_nv12, static_cast<uint32_t>(width),
                                        static_cast<uint32_t>(height),
                                        static_cast<uint32_t>(m_stride),
                                        static_cast<uint32_t>(m_sliceHeight));
    sp<ABuffer> data = new ABuffer(sizeof(image));
    *reinterpret_cast<MediaImage2*>(data->data()) = image;
    f->setBuffer("image-data", data);
  }
  // A new message each time, since buffers already queued still point to the old one.
  m_bufferFormat = new AMessage();
  m_bufferFormat->setInt32("stride", m_stride);
  m_bufferFormat->setInt32("slice-height", m_sliceHeight);
  m_bufferFormat->setInt32("color-format", m_colorFormat);
  return f;
}

CodecOutput LavcDecoder::makePicture(const std::shared_ptr<AVFrame>& frame) {
  CodecOutput o;
  o.ptsUs = frame->pts;
  o.format = m_bufferFormat;
  // Copied into the lambda by value: fill may run after a later picture has changed the members.
  const int stride = m_stride, rows = m_sliceHeight;
  const bool nv12 = m_nv12;
  o.size = static_cast<size_t>(stride) * rows * 3 / 2;
  o.fill = [frame, stride, rows, nv12](uint8_t* dst) { WritePicture(*frame, nv12, stride, rows, dst); };
  return o;
}

// Hands out the oldest pictures until keep remain. With keep 2 the third picture pushes out the
// first; 0 empties the queue.
void LavcDecoder::release(size_t keep, std::deque<CodecOutput>* out) {
  while (m_held.size() > keep) {
    std::shared_ptr<AVFrame> frame = m_held.front();
    m_held.pop_front();
    // The change goes out ahead of the picture it describes.
    if (frame->width != m_width || frame->height != m_height) {
      CodecOutput change;
      change.kind = CodecOutput::kFormatChanged;
      change.format = makeFormat(frame->width, frame->height);
      out->push_back(std::move(change));
    }
    out->push_back(makePicture(frame));
  }
}

void LavcDecoder::receive(std::deque<CodecOutput>* out) {
  for (;;) {
    // The last receive of each unit finds nothing: its frame waits for the
    // next picture instead of being made anew.
    if (!m_spare) m_spare.reset(av_frame_alloc(), [](AVFrame* f) { av_frame_free(&f); });
    if (!m_spare || avcodec_receive_frame(m_ctx, m_spare.get()) != 0) break;
    // The move leaves m_spare empty, so the next pass allocates a fresh frame.
    std::shared_ptr<AVFrame> frame = std::move(m_spare);
    // 8-bit 4:2:0 only, inside the size limits the codec was made for.
    if ((frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P) ||
        frame->width < 2 || frame->height < 2 || frame->width > 4096 || frame->height > 4096) {
      continue;
    }
    m_held.push_back(frame);
    release(m_delay, out);
  }
}

bool LavcDecoder::loadUnit(const uint8_t* data, size_t size) {
  // The decoders read a little past the end of a unit: give them zeroed
  // padding. The packet lends libavcodec a reference to the buffer, so that
  // it takes the unit without a copy of its own; the buffer is used again
  // once the decoder has let go of it.
  const size_t needed = size + AV_INPUT_BUFFER_PADDING_SIZE;
  // Writable means that no one else holds a reference. If the decoder still does, only this
  // reference is dropped and the decoder's own keeps the old memory alive.
  if (!m_unit || !av_buffer_is_writable(m_unit) || m_unit->size < needed) {
    av_buffer_unref(&m_unit);
    m_unit = av_buffer_alloc(std::max<size_t>(needed, 64 * 1024));
    if (!m_unit) return false;
  }
  std::memcpy(m_unit->data, data, size);
  std::memset(m_unit->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  // This second reference belongs to the packet; process() gives it back with av_packet_unref.
  m_packet->buf = av_buffer_ref(m_unit);
  if (!m_packet->buf) return false;
  m_packet->data = m_unit->data;
  m_packet->size = static_cast<int>(size);
  return true;
}

void LavcDecoder::process(const uint8_t* data, size_t size, int64_t ptsUs, uint32_t flags,
                          std::deque<CodecOutput>* out) {
  if (!m_ctx) return;
  // The limit keeps the size within the packet's int. A unit that is skipped here still has its
  // end-of-stream flag handled below.
  if (size > 0 && size <= (1u << 28) && loadUnit(data, size)) {
    m_packet->pts = ptsUs;
    // A unit the decoder cannot use gives no picture; the codec goes on.
    avcodec_send_packet(m_ctx, m_packet);
    av_packet_unref(m_packet);
    receive(out);
  }
  if (flags & BUFFER_FLAG_END_OF_STREAM) {
    // A null packet makes the decoder give up the pictures it still holds; release(0) then empties
    // the delay queue, so the end marker comes last.
    avcodec_send_packet(m_ctx, nullptr);
    receive(out);
    release(0, out);
    CodecOutput eos;
    eos.ptsUs = ptsUs;
    eos.flags = BUFFER_FLAG_END_OF_STREAM;
    out->push_back(std::move(eos));
    // A drained decoder takes no more input until it is flushed.
    avcodec_flush_buffers(m_ctx);
  }
}

void LavcDecoder::flush() {
  // The current size is kept, so pictures of the same size after a flush announce no new format.
  if (m_ctx) avcodec_flush_buffers(m_ctx);
  m_held.clear();
}

}  // namespace media_internal
}  // namespace android
