/*
 * Answers queries about the available codecs from the component table in Settings. Nothing is
 * cached: each query reads the table anew, so a change to the settings shows in the next answer,
 * while a MediaCodecInfo already handed out keeps its old values.
 */
#include "media/MediaCodecList.h"

#include <utility>

#include "Settings.h"

namespace android {

void MediaCodecInfo::Capabilities::getSupportedColorFormats(Vector<uint32_t>* colorFormats) const {
  if (!colorFormats) return;
  colorFormats->clear();
  for (uint32_t f : m_colorFormats) colorFormats->add(f);
}

MediaCodecInfo::MediaCodecInfo(const char* name, const char* mime, bool encoder,
                               std::vector<uint32_t> colorFormats)
    : m_name(name ? name : ""),
      m_mime(mime ? mime : ""),
      m_encoder(encoder),
      m_caps(new Capabilities(std::move(colorFormats))) {}

void MediaCodecInfo::getSupportedMediaTypes(Vector<AString>* mediaTypes) const {
  if (!mediaTypes) return;
  mediaTypes->clear();
  mediaTypes->add(AString(m_mime.c_str()));
}

// Matches the type exactly, case included, unlike findMatchingCodecs. The same Capabilities object
// is shared by repeated calls.
sp<MediaCodecInfo::Capabilities> MediaCodecInfo::getCapabilitiesFor(const char* mime) const {
  if (!mime || m_mime != mime) return nullptr;
  return m_caps;
}

// Names come in table order, the order in which CreateByType searches. A null type gives an empty
// list.
void MediaCodecList::findMatchingCodecs(const char* mime, bool createEncoder, uint32_t /*flags*/,
                                        Vector<AString>* matching) {
  if (!matching) return;
  matching->clear();
  if (!mime) return;
  AString wanted(mime);
  for (const media_internal::Component& c : media_internal::Components()) {
    if (c.encoder == createEncoder && wanted.equalsIgnoreCase(c.mime.c_str())) {
      matching->add(AString(c.name.c_str()));
    }
  }
}

// Returns null for an unknown or switched-off component.
sp<MediaCodecInfo> MediaCodecList::getCodecInfoByName(const char* name) {
  media_internal::Component c;
  if (!media_internal::FindComponent(name, &c)) return nullptr;
  return new MediaCodecInfo(c.name.c_str(), c.mime.c_str(), c.encoder,
                            media_internal::ColorFormats(c.mime, c.encoder));
}

size_t MediaCodecList::countCodecs() { return media_internal::Components().size(); }

}  // namespace android
