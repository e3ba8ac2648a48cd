/*
 * Stores each named entry as a variant in a map sorted by name. Setters overwrite the slot, type
 * included, and ignore a null name. The typed finds all go through one template lookup and copy
 * the value out only on success; a null output pointer turns a find into a test of presence and
 * type.
 */
#include "media/AMessage.h"

namespace android {

template <typename T>
const T* AMessage::find(const char* name) const {
  if (!name) return nullptr;
  auto it = m_items.find(name);
  if (it == m_items.end()) return nullptr;
  // get_if gives null on a type mismatch and nothing is converted, so findInt64 fails on an entry
  // set by setInt32.
  return std::get_if<T>(&it->second);
}

void AMessage::setInt32(const char* name, int32_t value) {
  if (name) m_items[name] = value;
}
void AMessage::setInt64(const char* name, int64_t value) {
  if (name) m_items[name] = value;
}
void AMessage::setFloat(const char* name, float value) {
  if (name) m_items[name] = value;
}
void AMessage::setString(const char* name, const char* value) {
  if (name) m_items[name] = std::string(value ? value : "");
}
void AMessage::setRect(const char* name, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (name) m_items[name] = Rect{left, top, right, bottom};
}
void AMessage::setBuffer(const char* name, const sp<ABuffer>& buffer) {
  // A null buffer is still an entry: contains and findBuffer then return true.
  if (name) m_items[name] = buffer;
}

bool AMessage::findInt32(const char* name, int32_t* value) const {
  const int32_t* v = find<int32_t>(name);
  if (!v) return false;
  if (value) *value = *v;
  return true;
}
bool AMessage::findInt64(const char* name, int64_t* value) const {
  const int64_t* v = find<int64_t>(name);
  if (!v) return false;
  if (value) *value = *v;
  return true;
}
bool AMessage::findFloat(const char* name, float* value) const {
  const float* v = find<float>(name);
  if (!v) return false;
  if (value) *value = *v;
  return true;
}
bool AMessage::findString(const char* name, AString* value) const {
  const std::string* v = find<std::string>(name);
  if (!v) return false;
  if (value) value->setTo(v->c_str(), v->size());
  return true;
}
bool AMessage::findRect(const char* name, int32_t* left, int32_t* top, int32_t* right,
                        int32_t* bottom) const {
  const Rect* v = find<Rect>(name);
  if (!v) return false;
  if (left) *left = v->left;
  if (top) *top = v->top;
  if (right) *right = v->right;
  if (bottom) *bottom = v->bottom;
  return true;
}
bool AMessage::findBuffer(const char* name, sp<ABuffer>* buffer) const {
  const sp<ABuffer>* v = find<sp<ABuffer>>(name);
  if (!v) return false;
  if (buffer) *buffer = *v;
  return true;
}

bool AMessage::contains(const char* name) const { return name && m_items.count(name) != 0; }

bool AMessage::removeEntry(const char* name) { return name && m_items.erase(name) != 0; }

const char* AMessage::getEntryNameAt(size_t index) const {
  if (index >= m_items.size()) return nullptr;
  auto it = m_items.begin();
  std::advance(it, index);
  // Points into the map's own key, so it is valid only until that entry is removed or the message
  // is cleared or destroyed. Removing an entry also shifts later indices down by one.
  return it->first.c_str();
}

sp<AMessage> AMessage::dup() const {
  sp<AMessage> copy = new AMessage(m_what);
  // Copies the map, so later sets on either message do not affect the other.
  copy->m_items = m_items;
  return copy;
}

}  // namespace android
