/*
 * Runs the first-reference hook when the count leaves zero, and the last-reference hook, then the
 * delete, when it returns there.
 */
#include "android/RefBase.h"

namespace android {

RefBase::~RefBase() = default;

void RefBase::incStrong(const void* /*id*/) const {
  if (m_strong.fetch_add(1, std::memory_order_relaxed) == 0) {
    const_cast<RefBase*>(this)->onFirstRef();
  }
}

void RefBase::decStrong(const void* id) const {
  // Acquire-release ordering makes other holders' earlier writes visible before the delete.
  if (m_strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    RefBase* self = const_cast<RefBase*>(this);
    self->onLastStrongRef(id);
    delete self;
  }
}

}  // namespace android
