// A copy of secret bytes (key material, random values) in a buffer of the
// platform allocator, wiped before it is freed or replaced.
#ifndef TRANSPORTMGR_SRTPSECRET_H
#define TRANSPORTMGR_SRTPSECRET_H

#include <cstddef>
#include <cstdint>

class CSrtpSecret {
 public:
  CSrtpSecret() = default;
  ~CSrtpSecret() { Reset(); }
  CSrtpSecret(const CSrtpSecret&) = delete;
  CSrtpSecret& operator=(const CSrtpSecret&) = delete;

  // Replaces the contents with a copy of size bytes; false when the buffer
  // could not be allocated (the secret is then empty).
  bool Assign(const void* bytes, size_t size);
  // Overwrites the bytes with zeros; the buffer stays.
  void Wipe();
  // Wipes and frees.
  void Reset();

  unsigned char* Data() const { return m_pData; }
  size_t Size() const { return m_nSize; }
  bool Empty() const { return m_pData == nullptr; }

 private:
  unsigned char* m_pData = nullptr;
  size_t m_nSize = 0;
};

#endif  // TRANSPORTMGR_SRTPSECRET_H
