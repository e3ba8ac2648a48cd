/*
 * Implements the prefix and case-insensitive tests, which return false for null.
 */
#include "media/AString.h"

#include <strings.h>

#include <cstring>

namespace android {

bool AString::startsWith(const char* prefix) const {
  // Text shorter than the prefix compares unequal; an empty prefix matches any text.
  return prefix && m_text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool AString::startsWithIgnoreCase(const char* prefix) const {
  if (!prefix) return false;
  size_t n = std::strlen(prefix);
  return m_text.size() >= n && strncasecmp(m_text.c_str(), prefix, n) == 0;
}

bool AString::equalsIgnoreCase(const char* other) const {
  return other && strcasecmp(m_text.c_str(), other) == 0;
}

}  // namespace android
