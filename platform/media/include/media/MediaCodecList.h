// The device's codec components.
#ifndef MEDIA_MEDIACODECLIST_H
#define MEDIA_MEDIACODECLIST_H

#include <cstddef>
#include <cstdint>

#include "android/RefBase.h"
#include "android/Vector.h"
#include "media/AString.h"
#include "media/MediaCodecInfo.h"

namespace android {

class MediaCodecList {
 public:
  // Names of the components for mime in the direction asked, the preferred
  // first; matching is empty when there are none. flags are not used.
  static void findMatchingCodecs(const char* mime, bool createEncoder, uint32_t flags,
                                 Vector<AString>* matching);
  // Component by name, or null.
  static sp<MediaCodecInfo> getCodecInfoByName(const char* name);
  static size_t countCodecs();
};

}  // namespace android

#endif  // MEDIA_MEDIACODECLIST_H
