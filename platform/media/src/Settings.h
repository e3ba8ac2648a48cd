// The stand-in's component registry and test settings, shared by the codec
// core, the codec list and the test controls.
#ifndef MEDIA_SRC_SETTINGS_H
#define MEDIA_SRC_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/AMessage.h"
#include "media/MediaCodecTesting.h"
#include "media/MediaErrors.h"

namespace android {
namespace media_internal {

enum class Engine { kX264, kX265, kH263Encoder, kH264Decoder, kHevcDecoder, kH263Decoder };

struct Component {
  std::string name;
  std::string mime;
  bool encoder;
  Engine engine;
};

// Present components, preferred first within each MIME type and direction.
std::vector<Component> Components();
bool FindComponent(const char* name, Component* out);
std::vector<uint32_t> ColorFormats(const std::string& mime, bool encoder);

struct Layout {
  uint32_t strideAlign;
  uint32_t sliceHeightAlign;
  size_t inputCapacity;  // 0: the codec's default
  bool flexibleAsNV12;
  int decoderOutputDelay;
};
Layout CurrentLayout();

// True, with the status, when a failure of that call was injected.
bool TakeFailure(media_testing::Call call, status_t* status);
void RecordConfigure(const std::string& component, const sp<AMessage>& format);
void RecordParameters(const std::string& component, const sp<AMessage>& params);
void CountCodec(int delta);

}  // namespace media_internal
}  // namespace android

#endif  // MEDIA_SRC_SETTINGS_H
