/*
 * Set-up opens a libavcodec context from the format and sizes the buffers, and m_ok turns true
 * only if all of it succeeded. After that, code() feeds one input, drains whatever the codec has
 * ready and keeps a copy for result(). Callers must check ok() before code(), which uses the
 * context and the input list unchecked. The inputs are held by reference and must outlive the
 * object.
 */
#include "DirectCodec.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "AnnexB.h"
#include "LavcDecoder.h"

namespace benchcodec {

using namespace android;

Direct::Direct() : frame(av_frame_alloc()), packet(av_packet_alloc()) {}

Direct::~Direct() {
  avcodec_free_context(&ctx);
  av_frame_free(&frame);
  av_packet_free(&packet);
}

DirectEncoder::DirectEncoder(const media_internal::EncoderKind& kind, const AMessage& format,
                             const Pictures& pictures)
    : m_kind(kind), m_pictures(pictures) {
  media_internal::EncoderSettings settings;
  if (pictures.empty() || media_internal::ReadEncoderSettings(format, &settings) != OK ||
      media_internal::OpenEncoderContext(kind, settings, &m_d.ctx) != OK) {
    return;
  }
  m_w = settings.width;
  m_h = settings.height;
  // av_frame_get_buffer works out the planes from the format and size, so these fields must be set
  // first.
  m_d.frame->format = m_d.ctx->pix_fmt;
  m_d.frame->width = m_w;
  m_d.frame->height = m_h;
  m_ok = av_frame_get_buffer(m_d.frame, 0) == 0;
}

std::vector<uint8_t> DirectEncoder::result() const {
  if (!m_kind.parameterSets) return m_unit;
  std::vector<uint8_t> normal;
  media_internal::AppendNormalized(m_kind.syntax, m_unit.data(), m_unit.size(), &normal);
  return normal;
}

std::vector<uint8_t> DirectEncoder::config() const {
  std::vector<uint8_t> sets;
  // m_ok is tested first because ctx can still be null after a failed set-up.
  if (m_ok && m_kind.parameterSets && m_d.ctx->extradata) {
    media_internal::AppendNormalized(m_kind.syntax, m_d.ctx->extradata,
                                     static_cast<size_t>(m_d.ctx->extradata_size), &sets);
  }
  return sets;
}

void DirectEncoder::code(int64_t n) {
  // Inputs repeat while pts keeps rising: with 30 pictures, n = 31 codes picture 1 at pts 31. The
  // chroma plane follows the luma, at byte 307200 for 640x480.
  const uint8_t* picture = m_pictures[static_cast<size_t>(n) % m_pictures.size()].data();
  media_internal::CopyNV12ToFrame(picture, picture + m_w * m_h, m_w, m_d.frame);
  m_d.frame->pts = n;
  avcodec_send_frame(m_d.ctx, m_d.frame);
  while (avcodec_receive_packet(m_d.ctx, m_d.packet) == 0) {
    m_unit.resize(static_cast<size_t>(m_d.packet->size));
    // The copy must precede the unref, which releases the packet's data. If several packets come
    // out, the last one stays.
    std::memcpy(m_unit.data(), m_d.packet->data, m_unit.size());
    av_packet_unref(m_d.packet);
  }
}

DirectDecoder::DirectDecoder(int codecId, const AMessage& format, int width, int height, const Pictures& units)
    : m_w(width), m_h(height), m_units(units) {
  const bool lowDelay = media_internal::LowLatencyAsked(format);
  if (units.empty() || media_internal::OpenDecoderContext(codecId, lowDelay, &m_d.ctx) != OK) return;
  size_t largest = 0;
  for (const auto& u : units) largest = std::max(largest, u.size());
  // Sized once for the largest unit plus padding, so code() never reallocates.
  m_padded.resize(largest + AV_INPUT_BUFFER_PADDING_SIZE);
  m_picture.resize(static_cast<size_t>(m_w) * m_h * 3 / 2);
  m_ok = true;
}

void DirectDecoder::code(int64_t n) {
  const std::vector<uint8_t>& u = m_units[static_cast<size_t>(n) % m_units.size()];
  std::memcpy(m_padded.data(), u.data(), u.size());
  // libavcodec may read past the end of the input and needs zeroes there. The buffer is reused, so
  // a short unit after a longer one would otherwise be followed by old bytes.
  std::memset(m_padded.data() + u.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
  m_d.packet->data = m_padded.data();
  m_d.packet->size = static_cast<int>(u.size());
  m_d.packet->pts = n;
  avcodec_send_packet(m_d.ctx, m_d.packet);
  while (avcodec_receive_frame(m_d.ctx, m_d.frame) == 0) {
    media_internal::WritePicture(*m_d.frame, true, m_w, m_h, m_picture.data());
    av_frame_unref(m_d.frame);
  }
}

}  // namespace benchcodec
