// UTF-16 string, as far as the engine uses it: made from UTF-8 text and read
// back as UTF-8.
#ifndef ANDROID_STRING16_H
#define ANDROID_STRING16_H

#include <cstddef>
#include <string>

namespace android {

class String16 {
 public:
  String16() = default;
  explicit String16(const char* utf8);
  explicit String16(const char16_t* text) : m_text(text ? text : u"") {}

  const char16_t* c_str() const { return m_text.c_str(); }
  size_t size() const { return m_text.size(); }
  std::string toUtf8() const;
  bool operator==(const String16& o) const { return m_text == o.m_text; }
  bool operator!=(const String16& o) const { return m_text != o.m_text; }

 private:
  std::u16string m_text;
};

}  // namespace android

#endif  // ANDROID_STRING16_H
