// Text string of the media framework, as far as the codec layer uses it.
#ifndef MEDIA_ASTRING_H
#define MEDIA_ASTRING_H

#include <cstddef>
#include <string>

namespace android {

// Holds text in a std::string and takes C pointers, a null one counting as empty text when
// constructing, setting or appending. The comparison operators work on exact bytes, while the
// three prefix and case tests return false for a null argument.
class AString {
 public:
  AString() = default;
  AString(const char* text) : m_text(text ? text : "") {}  // NOLINT: implicit like the framework's
  // Keeps exactly size bytes, embedded zeros included, so text must have that many readable.
  AString(const char* text, size_t size) : m_text(text ? std::string(text, size) : std::string()) {}
  explicit AString(const std::string& text) : m_text(text) {}

  const char* c_str() const { return m_text.c_str(); }
  size_t size() const { return m_text.size(); }
  bool empty() const { return m_text.empty(); }
  void clear() { m_text.clear(); }
  void setTo(const char* text) { m_text = text ? text : ""; }
  // A null text forces the size to 0, so nothing is read past the empty literal.
  void setTo(const char* text, size_t size) { m_text.assign(text ? text : "", text ? size : 0); }
  void append(const char* text) { m_text += text ? text : ""; }
  void append(const AString& other) { m_text += other.m_text; }

  bool startsWith(const char* prefix) const;
  bool startsWithIgnoreCase(const char* prefix) const;
  bool equalsIgnoreCase(const char* other) const;

  bool operator==(const AString& o) const { return m_text == o.m_text; }
  bool operator!=(const AString& o) const { return m_text != o.m_text; }
  bool operator<(const AString& o) const { return m_text < o.m_text; }

 private:
  std::string m_text;
};

}  // namespace android

#endif  // MEDIA_ASTRING_H
