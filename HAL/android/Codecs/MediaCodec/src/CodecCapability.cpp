#include <cstring>

#include "CMediaCodecEncoder.h"
#include "media/AString.h"
#include "media/MediaCodecList.h"
#include "media/MediaDefs.h"
#include "qoz/QozLog.h"

int CEncoder::getDeviceCodecCapability(char* buffer, int size) {
  return CMediaCodecEncoder::getDeviceCodecCapability(buffer, size);
}

int CMediaCodecEncoder::getDeviceCodecCapability(char* buffer, int size) {
  // The buffer and its size come from the client: nothing is written
  // outside it, and a buffer with no room for the terminating zero is not
  // written at all.
  if (!buffer || size < 1) {
    VE_LOG(1, "Codec support: no buffer (%d)", size);
    return 1;
  }
  buffer[0] = '\0';
  const char* const mimes[] = {android::MEDIA_MIMETYPE_VIDEO_HEVC, android::MEDIA_MIMETYPE_VIDEO_AVC,
                               android::MEDIA_MIMETYPE_VIDEO_H263};
  const char* const labels[] = {"H265", "H264", "H263"};
  size_t length = 0;
  bool written = false;
  for (int i = 0; i < 3; ++i) {
    android::Vector<android::AString> names;
    android::MediaCodecList::findMatchingCodecs(mimes[i], true, 0, &names);
    if (names.isEmpty()) continue;
    const size_t need = (length ? 1 : 0) + std::strlen(labels[i]) + 1;
    if (length + need > static_cast<size_t>(size)) {
      VE_LOG(3, "Insufficient array length %d %d %d", i, size, static_cast<int>(length));
      continue;
    }
    if (length) buffer[length++] = ',';
    std::memcpy(buffer + length, labels[i], std::strlen(labels[i]) + 1);
    length += std::strlen(labels[i]);
    written = true;
  }
  VE_LOG(3, "Codec support (%s)", buffer);
  return written ? 0 : 1;
}
