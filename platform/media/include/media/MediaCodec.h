// A video encoder or decoder component, driven through index-based input and
// output buffer queues. The coding runs on the looper the codec was made
// with; every call here returns at once except the dequeues, which wait up to
// their time-out on the platform clock.
//
// Life: made -> configure -> start -> (stop -> configure/start)* -> release.
// Every call on a released codec gives INVALID_OPERATION.
//
// Encoder: the first output is INFO_FORMAT_CHANGED, then (H.264, H.265) one
// codec-config buffer (flags exactly BUFFER_FLAG_CODEC_CONFIG) with the
// parameter sets, then one access unit per buffer in input order with the
// input's presentation time; key frames carry BUFFER_FLAG_KEY_FRAME. Every
// NAL unit has a 4-byte start code and no SEI or AUD is written.
// Decoder: INFO_FORMAT_CHANGED before the first picture and on every change
// of size; pictures in input order with the input's presentation time.
#ifndef MEDIA_MEDIACODEC_H
#define MEDIA_MEDIACODEC_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "android/RefBase.h"
#include "android/Vector.h"
#include "media/ALooper.h"
#include "media/AMessage.h"
#include "media/AString.h"
#include "media/MediaCodecBuffer.h"
#include "media/MediaCodecInfo.h"
#include "media/MediaErrors.h"

namespace android {

namespace media_internal {
class CodecCore;
}

class MediaCodec : public RefBase {
 public:
  // The registry's preferred component for mime in that direction; null
  // (err NAME_NOT_FOUND) when there is none, or without a running looper
  // (err NO_INIT).
  static sp<MediaCodec> CreateByType(const sp<ALooper>& looper, const AString& mime, bool encoder,
                                     status_t* err = nullptr, pid_t pid = -1, uid_t uid = -1);
  static sp<MediaCodec> CreateByComponentName(const sp<ALooper>& looper, const AString& name,
                                              status_t* err = nullptr, pid_t pid = -1,
                                              uid_t uid = -1);

  // Needs "mime" to match the component, "width" and "height" (even, 2 to
  // 4096) and for an encoder "encoder" = 1. Surface and crypto must be null.
  status_t configure(const sp<AMessage>& format, const sp<RefBase>& surface,
                     const sp<RefBase>& crypto, uint32_t flags);
  status_t start();
  // Back to the unconfigured state (configure and start to go on); queued
  // input and unread output are dropped.
  status_t stop();
  status_t release();
  // Drops queued input and unread output; the codec stays started.
  status_t flush();

  status_t getInputBuffers(Vector<sp<MediaCodecBuffer>>* buffers) const;
  status_t getOutputBuffers(Vector<sp<MediaCodecBuffer>>* buffers) const;
  status_t getOutputFormat(sp<AMessage>* format) const;
  status_t getInputFormat(sp<AMessage>* format) const;

  // WOULD_BLOCK (-11) when no input buffer is free within timeoutUs
  // (negative: no limit). The buffer's range is reset to (0, 0).
  status_t dequeueInputBuffer(size_t* index, int64_t timeoutUs = 0);
  // BAD_INDEX for an index that is not dequeued, BAD_VALUE for a range
  // outside the buffer.
  status_t queueInputBuffer(size_t index, size_t offset, size_t size, int64_t presentationTimeUs,
                            uint32_t flags, AString* errorDetailMsg = nullptr);
  // 0 and a buffer, INFO_FORMAT_CHANGED, INFO_OUTPUT_BUFFERS_CHANGED, or
  // WOULD_BLOCK when nothing is ready within timeoutUs.
  status_t dequeueOutputBuffer(size_t* index, size_t* offset, size_t* size,
                               int64_t* presentationTimeUs, uint32_t* flags,
                               int64_t timeoutUs = 0);
  status_t releaseOutputBuffer(size_t index);

  // Encoder keys: "video-bitrate" (int32, bit/s), "request-sync" (any);
  // other keys are accepted and kept (MediaCodecTesting.h shows them).
  status_t setParameters(const sp<AMessage>& params);
  status_t requestIDRFrame();

  status_t getName(AString* name) const;
  status_t getCodecInfo(sp<MediaCodecInfo>* info) const;

  ~MediaCodec() override;

 private:
  explicit MediaCodec(std::shared_ptr<media_internal::CodecCore> core);
  static sp<MediaCodec> Create(const sp<ALooper>& looper, const char* name, status_t* err);

  std::shared_ptr<media_internal::CodecCore> m_core;
};

}  // namespace android

#endif  // MEDIA_MEDIACODEC_H
