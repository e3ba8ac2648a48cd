// H.265 through libx265: no B-frames, closed GOP (IDR key frames), no
// lookahead, one frame thread; a new bit rate reopens the encoder, which
// starts again with its parameter sets and an IDR.
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include "LavcEncoder.h"
#include "media/MediaCodecConstants.h"

namespace android {
namespace media_internal {
namespace {

const char* EncoderName(int, int) { return "libx265"; }

status_t SetOptions(const EncoderSettings& s, AVCodecContext* /*ctx*/, AVDictionary** options) {
  av_dict_set(options, "preset", "ultrafast", 0);
  av_dict_set(options, "tune", "zerolatency", 0);
  av_dict_set(options, "forced-idr", "1", 0);
  // Main10 would need 10-bit input: the pictures here are 8-bit, so Main.
  std::string params =
      "log-level=error:bframes=0:open-gop=0:info=0:aud=0:hrd=0:repeat-headers=0:annexb=1:"
      "frame-threads=1:scenecut=0:rc-lookahead=0:slices=1:keyint=" +
      std::to_string(s.gop) + ":min-keyint=" + std::to_string(s.gop);
  av_dict_set(options, "x265-params", params.c_str(), 0);
  return OK;
}

}  // namespace

const EncoderKind& H265EncoderKind() {
  static const EncoderKind kind{"video/hevc", EncoderName, false, true, NalSyntax::kH265, false,
                                SetOptions};
  return kind;
}

}  // namespace media_internal
}  // namespace android
