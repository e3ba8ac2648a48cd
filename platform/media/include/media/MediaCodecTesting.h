// Test controls of the codec stand-in: which components exist and what they
// are called, buffer layouts, injected failures and a record of what the
// engine configured and set. Defaults hold until a test changes them; reset
// restores them. Settings apply to codecs configured after the change.
#ifndef MEDIA_MEDIACODECTESTING_H
#define MEDIA_MEDIACODECTESTING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "android/RefBase.h"
#include "media/AMessage.h"
#include "media/MediaErrors.h"

namespace android {
namespace media_testing {

// Restores every default below and empties the records.
void Reset();

// ---- Registry ----------------------------------------------------------------
// The prefix of the default component names ("c2." by default, for example
// "OMX." to reach the engine's non-c2 branches): encoders PREFIX lavc.avc.encoder,
// PREFIX lavc.hevc.encoder, PREFIX lavc.h263.encoder; decoders PREFIX lavc.avc.decoder,
// PREFIX lavc.hevc.decoder. "c2.android.h263.decoder" keeps its name.
void SetComponentPrefix(const char* prefix);
// Removes (present false) or restores the default component for mime.
void SetComponentPresent(const char* mime, bool encoder, bool present);
// Colour formats reported for the components of mime in that direction;
// default {21, 19, 0x7F420888}.
void SetColorFormats(const char* mime, bool encoder, const std::vector<uint32_t>& formats);

// ---- Layouts -----------------------------------------------------------------
// Encoder input: stride and slice height aligned up to these (default 16, 16).
void SetEncoderInputAlignment(uint32_t strideAlign, uint32_t sliceHeightAlign);
// Capacity of every input buffer (encoder and decoder), 0: the default
// (encoder: stride x slice height x 3/2; decoder: 1.5 MB at least).
void SetInputCapacity(size_t bytes);
// How the decoder resolves the flexible colour format: NV12 (default) or I420.
void SetFlexibleAsNV12(bool nv12);
// Pictures a decoder holds back when no low-latency key was configured
// (default 1); with "display-delay0" = 1 or the vendor display-delay key it
// holds none.
void SetDecoderOutputDelay(int pictures);

// ---- Injected failures -------------------------------------------------------
enum class Call {
  kCreate,
  kConfigure,
  kStart,
  kGetInputBuffers,
  kGetOutputBuffers,
  kDequeueInput,
  kQueueInput,
  kDequeueOutput,  // the status is returned instead of the next output
  kSetParameters,
  kRequestIdr,
};
// The next count calls of that kind, on any codec, return status.
void FailNext(Call call, status_t status, int count = 1);

// ---- Records -----------------------------------------------------------------
struct Record {
  std::string component;  // name of the codec that received it
  sp<AMessage> message;   // a copy
};
// Every format given to configure, in order.
std::vector<Record> ConfigureLog();
// Every message given to setParameters, in order; requestIDRFrame is
// recorded as a message with "request-sync" = 0.
std::vector<Record> ParameterLog();
// Codecs made and not yet released.
int LiveCodecs();

}  // namespace media_testing
}  // namespace android

#endif  // MEDIA_MEDIACODECTESTING_H
