// The libavcodec encoder shared by the three video encoders; each codec
// gives an EncoderKind (its own file) with what differs.
#ifndef MEDIA_SRC_LAVCENCODER_H
#define MEDIA_SRC_LAVCENCODER_H

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "AnnexB.h"
#include "CodecBackend.h"

extern "C" {
struct AVCodecContext;
struct AVDictionary;
struct AVFrame;
struct AVPacket;
}

namespace android {
namespace media_internal {

struct EncoderSettings {
  int32_t colorFormat = 21;  // as configured: 21 NV12, 19 I420, or flexible
  int width = 0;
  int height = 0;
  int stride = 0;
  int sliceHeight = 0;
  bool nv12 = true;  // input colour format 21 (or flexible); false: 19
  int64_t bitrate = 0;
  int fps = 0;
  int gop = 0;  // frames between key frames; 1 all intra
  int bitrateMode = -1;  // "bitrate-mode", -1 when not given
  bool vendorVtCbr = false;  // the vendor's video-call rate mode
  int profile = 0;
  int level = 0;
  int qmin = 2;
  int qmax = 51;
  int sliceMaxBytes = 0;  // 0: one slice per frame
};

struct EncoderKind {
  const char* mime;
  // Name of the libavcodec encoder for the picture size.
  const char* (*encoderName)(int width, int height);
  bool takesNV12;          // NV12 input goes in without a conversion
  bool parameterSets;      // H.264/H.265: codec-config output, NAL rewriting
  NalSyntax syntax;
  bool rateChangeInPlace;  // a new bit rate needs no reopen
  // Codec-specific fields and private options; may refuse a setting.
  status_t (*setOptions)(const EncoderSettings& settings, AVCodecContext* ctx,
                         AVDictionary** options);
};

const EncoderKind& H264EncoderKind();
const EncoderKind& H265EncoderKind();
const EncoderKind& H263EncoderKind();

// The settings an encoder format asks for; BAD_VALUE for one that no
// encoder here can run.
status_t ReadEncoderSettings(const AMessage& format, EncoderSettings* settings);
// Makes and opens the libavcodec context that codes the settings with that
// kind's encoder. This is the one place where an encoder configuration
// becomes libavcodec's, for the codecs and for anything that has to run the
// very same encoder beside them. Null context on failure.
status_t OpenEncoderContext(const EncoderKind& kind, const EncoderSettings& settings,
                            AVCodecContext** ctx);
// Writes an NV12 picture (both planes with stride) into frame's own
// buffers, in the frame's pixel format (NV12 or I420).
bool CopyNV12ToFrame(const uint8_t* y, const uint8_t* uv, int stride, AVFrame* frame);

class LavcEncoder : public CodecBackend {
 public:
  explicit LavcEncoder(const EncoderKind& kind) : m_kind(kind) {}
  ~LavcEncoder() override;

  status_t configure(const AMessage& format, InputLayout* layout,
                     sp<AMessage>* outputFormat) override;
  void process(const uint8_t* data, size_t size, int64_t ptsUs, uint32_t flags,
               std::deque<CodecOutput>* out) override;
  void setParameters(const AMessage& params) override;
  void requestSync() override { m_syncPending = true; }

 private:
  status_t open();
  void close();
  bool wrapInput(const uint8_t* data, size_t size);
  void emitConfig(int64_t ptsUs, std::deque<CodecOutput>* out);
  void drain(std::deque<CodecOutput>* out);

  const EncoderKind& m_kind;
  EncoderSettings m_settings;
  AVCodecContext* m_ctx = nullptr;
  AVFrame* m_frame = nullptr;    // points into the input buffer
  AVFrame* m_planar = nullptr;   // I420 copy for encoders without NV12 input
  AVPacket* m_packet = nullptr;
  // (frame counter, input pts in us) of the frames in the encoder, oldest first.
  std::deque<std::pair<int64_t, int64_t>> m_ptsByIndex;
  int64_t m_nextIndex = 0;
  bool m_formatSent = false;
  bool m_configPending = true;
  bool m_syncPending = false;
  bool m_reopenPending = false;
  bool m_ended = false;
  sp<AMessage> m_outputFormat;
};

}  // namespace media_internal
}  // namespace android

#endif  // MEDIA_SRC_LAVCENCODER_H
