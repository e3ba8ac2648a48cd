// The components' coding engines.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <mutex>

#include "LavcDecoder.h"
#include "LavcEncoder.h"

namespace android {
namespace media_internal {

std::unique_ptr<CodecBackend> MakeBackend(Engine engine) {
  // The libraries' own progress lines are of no use to the engine's log.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
  switch (engine) {
    case Engine::kX264: return std::make_unique<LavcEncoder>(H264EncoderKind());
    case Engine::kX265: return std::make_unique<LavcEncoder>(H265EncoderKind());
    case Engine::kH263Encoder: return std::make_unique<LavcEncoder>(H263EncoderKind());
    case Engine::kH264Decoder: return std::make_unique<LavcDecoder>(AV_CODEC_ID_H264, "video/avc");
    case Engine::kHevcDecoder: return std::make_unique<LavcDecoder>(AV_CODEC_ID_HEVC, "video/hevc");
    case Engine::kH263Decoder: return std::make_unique<LavcDecoder>(AV_CODEC_ID_H263, "video/3gpp");
  }
  return nullptr;
}

}  // namespace media_internal
}  // namespace android
