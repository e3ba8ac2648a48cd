/*
 * Converts between UTF-8 and the UTF-16 text that String16 stores. The constructor decodes one
 * code point at a time and splits those above U+FFFF into surrogate pairs; toUtf8 joins the pairs
 * again and encodes each code point. Malformed input becomes U+FFFD in both directions instead of
 * failing.
 */
#include "android/String16.h"

#include <cstdint>

namespace android {

namespace {

// Decodes one UTF-8 sequence at text[i]; malformed bytes become U+FFFD.
char32_t DecodeUtf8(const unsigned char* text, size_t length, size_t& i) {
  const unsigned char lead = text[i++];
  if (lead < 0x80) return lead;
  int extra = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    return 0xFFFD;
  }
  for (int k = 0; k < extra; ++k) {
    // The byte that breaks the sequence is not consumed and is decoded next as a lead: E2 41 gives
    // U+FFFD, then "A".
    if (i >= length || (text[i] & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (text[i++] & 0x3F);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

String16::String16(const char* utf8) {
  // Null gives an empty string.
  if (!utf8) return;
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8);
  size_t length = std::char_traits<char>::length(utf8);
  for (size_t i = 0; i < length;) {
    char32_t cp = DecodeUtf8(bytes, length, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // High surrogate from the top ten bits, low from the bottom ten: U+1F600 leaves 0xF600,
      // giving D83D DE00.
      m_text += static_cast<char16_t>(0xD800 + (cp >> 10));
      m_text += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      m_text += static_cast<char16_t>(cp);
    }
  }
}

std::string String16::toUtf8() const {
  std::string out;
  for (size_t i = 0; i < m_text.size(); ++i) {
    char32_t cp = m_text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < m_text.size() && m_text[i + 1] >= 0xDC00 &&
        m_text[i + 1] <= 0xDFFF) {
      // Reverses the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra step of
      // i skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (m_text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form.
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

}  // namespace android
