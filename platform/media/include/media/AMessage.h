// A message: a "what" code and named entries of a few types. Used for codec
// formats and parameters and for the camera's command queue.
#ifndef MEDIA_AMESSAGE_H
#define MEDIA_AMESSAGE_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "android/RefBase.h"
#include "media/ABuffer.h"
#include "media/AString.h"

namespace android {

class AMessage : public RefBase {
 public:
  AMessage() = default;
  explicit AMessage(uint32_t what) : m_what(what) {}

  uint32_t what() const { return m_what; }
  void setWhat(uint32_t what) { m_what = what; }

  // Setting a name again replaces its entry, whatever its type was.
  void setInt32(const char* name, int32_t value);
  void setInt64(const char* name, int64_t value);
  void setFloat(const char* name, float value);
  void setString(const char* name, const char* value);
  void setString(const char* name, const AString& value) { setString(name, value.c_str()); }
  void setRect(const char* name, int32_t left, int32_t top, int32_t right, int32_t bottom);
  void setBuffer(const char* name, const sp<ABuffer>& buffer);

  // A find gives false, and leaves the outputs alone, when the entry is
  // missing or of another type.
  bool findInt32(const char* name, int32_t* value) const;
  bool findInt64(const char* name, int64_t* value) const;
  bool findFloat(const char* name, float* value) const;
  bool findString(const char* name, AString* value) const;
  bool findRect(const char* name, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) const;
  bool findBuffer(const char* name, sp<ABuffer>* buffer) const;

  bool contains(const char* name) const;
  bool removeEntry(const char* name);
  size_t countEntries() const { return m_items.size(); }
  // Name of entry index in name order, or null.
  const char* getEntryNameAt(size_t index) const;
  void clear() { m_items.clear(); }
  // A copy whose entries are the same values (buffers are shared).
  sp<AMessage> dup() const;

 private:
  struct Rect {
    int32_t left, top, right, bottom;
  };
  using Item = std::variant<int32_t, int64_t, float, std::string, Rect, sp<ABuffer>>;
  template <typename T>
  const T* find(const char* name) const;

  uint32_t m_what = 0;
  std::map<std::string, Item> m_items;
};

}  // namespace android

#endif  // MEDIA_AMESSAGE_H
