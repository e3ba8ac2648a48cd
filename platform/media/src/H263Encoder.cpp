// H.263 through libavcodec's own encoders: baseline "h263" for the five
// standard picture sizes, "h263p" (custom picture format) for any other. A
// new bit rate reopens the encoder, whose next picture is intra.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include <algorithm>

#include "LavcEncoder.h"

namespace android {
namespace media_internal {
namespace {

const char* EncoderName(int width, int height) {
  static const struct { int w, h; } kStandard[] = {
      {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
  for (const auto& s : kStandard) {
    if (s.w == width && s.h == height) return "h263";
  }
  return "h263p";
}

status_t SetOptions(const EncoderSettings& s, AVCodecContext* ctx, AVDictionary** options) {
  // Intra pictures only when the GOP or a request asks (and the encoder
  // refuses a closed GOP with scene-cut detection on).
  av_dict_set(options, "sc_threshold", "1000000000", 0);
  // The quantiser of H.263 ends at 31.
  ctx->qmin = std::min(std::max(s.qmin, 1), 31);
  ctx->qmax = std::min(std::max(s.qmax, ctx->qmin), 31);
  if (ctx->rc_max_rate > 0) ctx->rc_min_rate = 0;
  if ((s.width & 3) || (s.height & 3) || s.width > 2048 || s.height > 1152) return BAD_VALUE;
  return OK;
}

}  // namespace

const EncoderKind& H263EncoderKind() {
  static const EncoderKind kind{"video/3gpp", EncoderName, false, false, NalSyntax::kH264, false,
                                SetOptions};
  return kind;
}

}  // namespace media_internal
}  // namespace android
