// Reference-counted objects and strong references.
#ifndef ANDROID_REFBASE_H
#define ANDROID_REFBASE_H

#include <atomic>
#include <cstdint>
#include <utility>

namespace android {

// An object that counts its strong references and deletes itself when the
// last one goes. Objects are held by sp<>; a plain pointer does not count.
class RefBase {
 public:
  void incStrong(const void* id) const;
  void decStrong(const void* id) const;
  int32_t getStrongCount() const { return m_strong.load(std::memory_order_relaxed); }

 protected:
  RefBase() = default;
  virtual ~RefBase();
  // Called when the first strong reference is taken.
  virtual void onFirstRef() {}
  // Called before the object is deleted by its last strong reference.
  virtual void onLastStrongRef(const void* /*id*/) {}

 private:
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;
  mutable std::atomic<int32_t> m_strong{0};
};

// Strong reference to any type with incStrong/decStrong.
template <typename T>
class sp {
 public:
  sp() = default;
  sp(T* other) : m_ptr(other) { retain(); }  // NOLINT: implicit like the framework's
  sp(const sp& other) : m_ptr(other.m_ptr) { retain(); }
  sp(sp&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  template <typename U>
  sp(const sp<U>& other) : m_ptr(other.get()) { retain(); }  // NOLINT
  ~sp() { release(); }

  sp& operator=(T* other) {
    if (other) other->incStrong(this);
    release();
    m_ptr = other;
    return *this;
  }
  sp& operator=(const sp& other) { return *this = other.m_ptr; }
  sp& operator=(sp&& other) noexcept {
    if (this != &other) {
      release();
      m_ptr = other.m_ptr;
      other.m_ptr = nullptr;
    }
    return *this;
  }
  template <typename U>
  sp& operator=(const sp<U>& other) { return *this = other.get(); }

  void clear() {
    release();
    m_ptr = nullptr;
  }
  T* get() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  T* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }

  template <typename U>
  bool operator==(const sp<U>& o) const { return m_ptr == o.get(); }
  template <typename U>
  bool operator!=(const sp<U>& o) const { return m_ptr != o.get(); }
  bool operator==(const T* o) const { return m_ptr == o; }
  bool operator!=(const T* o) const { return m_ptr != o; }
  bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }
  bool operator!=(std::nullptr_t) const { return m_ptr != nullptr; }

 private:
  void retain() {
    if (m_ptr) m_ptr->incStrong(this);
  }
  void release() {
    if (m_ptr) m_ptr->decStrong(this);
  }
  T* m_ptr = nullptr;
};

template <typename T, typename... Args>
sp<T> make_sp(Args&&... args) {
  return sp<T>(new T(std::forward<Args>(args)...));
}

}  // namespace android

#endif  // ANDROID_REFBASE_H
