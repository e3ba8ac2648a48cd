// Vector and SortedVector with the framework's method names, over std::vector.
#ifndef ANDROID_VECTOR_H
#define ANDROID_VECTOR_H

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace android {

// Indexed access goes through std::vector::at, so a bad index throws std::out_of_range, while
// insertAt and removeAt report it as -1. References to items follow std::vector's rules and can be
// invalidated by adding or removing.
template <typename T>
class Vector {
 public:
  size_t size() const { return m_items.size(); }
  bool isEmpty() const { return m_items.empty(); }
  void clear() { m_items.clear(); }
  // Index of the new item.
  ssize_t add(const T& item) {
    m_items.push_back(item);
    return static_cast<ssize_t>(m_items.size() - 1);
  }
  ssize_t push_back(const T& item) { return add(item); }
  ssize_t insertAt(const T& item, size_t index) {
    // An index equal to the size is allowed and appends.
    if (index > m_items.size()) return -1;
    m_items.insert(m_items.begin() + index, item);
    return static_cast<ssize_t>(index);
  }
  // Index of the removed item, or -1 when out of range.
  ssize_t removeAt(size_t index) {
    if (index >= m_items.size()) return -1;
    m_items.erase(m_items.begin() + index);
    return static_cast<ssize_t>(index);
  }
  const T& itemAt(size_t index) const { return m_items.at(index); }
  T& editItemAt(size_t index) { return m_items.at(index); }
  const T& operator[](size_t index) const { return m_items.at(index); }
  T& operator[](size_t index) { return m_items.at(index); }
  // The vector must not be empty.
  const T& top() const { return m_items.back(); }
  void resize(size_t n) { m_items.resize(n); }

 private:
  std::vector<T> m_items;
};

// Kept in ascending order; adding an equal item replaces it.
template <typename T>
class SortedVector {
 public:
  size_t size() const { return m_items.size(); }
  bool isEmpty() const { return m_items.empty(); }
  void clear() { m_items.clear(); }
  // Returns where the item ended up. Only operator< is used, and two items are equal when neither
  // is less. With 10, 20, 30 held, adding 25 inserts at index 2, while adding 20 overwrites index
  // 1.
  ssize_t add(const T& item) {
    auto it = std::lower_bound(m_items.begin(), m_items.end(), item);
    if (it != m_items.end() && !(item < *it)) {
      *it = item;
    } else {
      it = m_items.insert(it, item);
    }
    return static_cast<ssize_t>(it - m_items.begin());
  }
  // Index of item, or -1.
  ssize_t indexOf(const T& item) const {
    auto it = std::lower_bound(m_items.begin(), m_items.end(), item);
    // The search stops at the first item not less than the one sought, which may be greater:
    // looking for 25 in 10, 20, 30 stops at 30 and gives -1.
    if (it == m_items.end() || item < *it) return -1;
    return static_cast<ssize_t>(it - m_items.begin());
  }
  // Returns the index the item had, or -1 if absent; items after it move down by one.
  ssize_t remove(const T& item) {
    ssize_t index = indexOf(item);
    if (index >= 0) m_items.erase(m_items.begin() + index);
    return index;
  }
  ssize_t removeAt(size_t index) {
    if (index >= m_items.size()) return -1;
    m_items.erase(m_items.begin() + index);
    return static_cast<ssize_t>(index);
  }
  // Read-only access, as changing an item in place could break the order the binary searches
  // depend on.
  const T& itemAt(size_t index) const { return m_items.at(index); }
  const T& operator[](size_t index) const { return m_items.at(index); }

 private:
  std::vector<T> m_items;
};

}  // namespace android

#endif  // ANDROID_VECTOR_H
