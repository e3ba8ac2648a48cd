// What a codec component is: its name, direction, MIME types and, per type,
// its capabilities.
#ifndef MEDIA_MEDIACODECINFO_H
#define MEDIA_MEDIACODECINFO_H

#include <cstdint>
#include <string>
#include <vector>

#include "android/RefBase.h"
#include "android/Vector.h"
#include "media/AString.h"

namespace android {

class MediaCodecInfo : public RefBase {
 public:
  class Capabilities : public RefBase {
   public:
    explicit Capabilities(std::vector<uint32_t> colorFormats) : m_colorFormats(std::move(colorFormats)) {}
    void getSupportedColorFormats(Vector<uint32_t>* colorFormats) const;

   private:
    std::vector<uint32_t> m_colorFormats;
  };

  MediaCodecInfo(const char* name, const char* mime, bool encoder, std::vector<uint32_t> colorFormats);

  const char* getCodecName() const { return m_name.c_str(); }
  bool isEncoder() const { return m_encoder; }
  void getSupportedMediaTypes(Vector<AString>* mediaTypes) const;
  // Null for a MIME type the component does not handle.
  sp<Capabilities> getCapabilitiesFor(const char* mime) const;

 private:
  std::string m_name;
  std::string m_mime;
  bool m_encoder;
  sp<Capabilities> m_caps;
};

}  // namespace android

#endif  // MEDIA_MEDIACODECINFO_H
