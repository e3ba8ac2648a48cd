/*
 * Keeps one heap copy of secret bytes and zeroes it before the buffer is given back.
 */
#include "SrtpSecret.h"

#include <cstring>
#include <string.h>

#include "qoz/qoz.h"

bool CSrtpSecret::Assign(const void* bytes, size_t size) {
  Reset();
  if (!bytes || size == 0) return false;
  m_pData = static_cast<unsigned char*>(QOZMallocEx(size, __FILE__, __FUNCTION__, __LINE__));
  if (!m_pData) return false;
  std::memcpy(m_pData, bytes, size);
  m_nSize = size;
  return true;
}

void CSrtpSecret::Wipe() {
  if (m_pData) explicit_bzero(m_pData, m_nSize);
}

void CSrtpSecret::Reset() {
  if (!m_pData) return;
  // Wiping needs the pointer and m_nSize, so it comes before both are cleared.
  Wipe();
  QOZMemFreeEx(m_pData, __FILE__, __LINE__);
  m_pData = nullptr;
  m_nSize = 0;
}
