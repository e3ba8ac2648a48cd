// H.264 through libx264: no B-frames, closed GOP, no lookahead, one slice per
// frame (one thread) unless a slice size is set, IDR on request.
#include <cstdio>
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

const char* EncoderName(int, int) { return "libx264"; }

// x264 has no Extended profile: Extended streams are sent as Baseline.
const char* ProfileName(int profile) {
  switch (profile) {
    case AVCProfileMain: return "main";
    case AVCProfileHigh: return "high";
    default: return "baseline";
  }
}

int LevelIdc(int level) {
  static const struct { int constant, idc; } kLevels[] = {
      {AVCLevel1, 10},  {AVCLevel1b, 9},  {AVCLevel11, 11}, {AVCLevel12, 12}, {AVCLevel13, 13},
      {AVCLevel2, 20},  {AVCLevel21, 21}, {AVCLevel22, 22}, {AVCLevel3, 30},  {AVCLevel31, 31},
      {AVCLevel32, 32}, {AVCLevel4, 40},  {AVCLevel41, 41}, {AVCLevel42, 42}, {AVCLevel5, 50},
      {AVCLevel51, 51}, {AVCLevel52, 52},
  };
  for (const auto& l : kLevels) {
    if (l.constant == level) return l.idc;
  }
  return 0;
}

status_t SetOptions(const EncoderSettings& s, AVCodecContext* ctx, AVDictionary** options) {
  av_dict_set(options, "preset", "veryfast", 0);
  av_dict_set(options, "tune", "zerolatency", 0);
  av_dict_set(options, "forced-idr", "1", 0);
  av_dict_set(options, "profile", ProfileName(s.profile), 0);
  int idc = LevelIdc(s.level);
  if (idc > 0) ctx->level = idc;
  std::string params =
      "scenecut=0:aud=0:sliced-threads=0:rc-lookahead=0:sync-lookahead=0:bframes=0:annexb=1:"
      "repeat-headers=0:intra-refresh=0";
  if (s.sliceMaxBytes > 0) params += ":slice-max-size=" + std::to_string(s.sliceMaxBytes);
  av_dict_set(options, "x264-params", params.c_str(), 0);
  return OK;
}

}  // namespace

const EncoderKind& H264EncoderKind() {
  static const EncoderKind kind{"video/avc", EncoderName, true, true, NalSyntax::kH264, true,
                                SetOptions};
  return kind;
}

}  // namespace media_internal
}  // namespace android
