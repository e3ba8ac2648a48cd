// Tagged memory. The tags only identify the call site.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace {
// Wraps the C heap with a count of live blocks, a balanced initialise/finalise count and a test
// hook that makes a chosen call site's allocations fail.
std::atomic<long> g_liveBlocks{0};
std::atomic<int> g_initCount{0};

// Allocation faults a test asked for: the next failures of one call site.
std::atomic<int> g_failuresLeft{0};
std::mutex g_failLock;  // guards g_failFunction
std::string g_failFunction;

// The unlocked first test spares ordinary allocations the lock. The count is tested again under it
// because another thread may have used up the last failure meanwhile.
bool TakeFailure(const char* function) {
  if (g_failuresLeft.load() <= 0 || function == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_failLock);
  if (g_failFunction != function || g_failuresLeft.load() <= 0) return false;
  g_failuresLeft.fetch_sub(1);
  return true;
}
}  // namespace

extern "C" {

int QOZInitialize(int /*reserved*/) {
  g_initCount.fetch_add(1);
  return 0;
}

void QOZFinalize(void) {
  int n = g_initCount.load();
  // A failed exchange reloads n, so surplus calls stop at 0 and the count cannot go negative.
  while (n > 0 && !g_initCount.compare_exchange_weak(n, n - 1)) {
  }
}

void QOZTestFailAllocations(const char* function, int times) {
  std::lock_guard<std::mutex> lock(g_failLock);
  g_failFunction = function != nullptr ? function : "";
  g_failuresLeft.store(function != nullptr ? times : 0);
}

void* QOZMallocEx(size_t size, const char* /*file*/, const char* function, int /*line*/) {
  if (TakeFailure(function)) return nullptr;
  // malloc(0) may return null, which a caller would take for an exhausted heap.
  void* block = std::malloc(size ? size : 1);
  if (block) g_liveBlocks.fetch_add(1);
  return block;
}

void QOZMemFreeEx(void* block, const char* /*file*/, int /*line*/) {
  if (!block) return;
  g_liveBlocks.fetch_sub(1);
  std::free(block);
}

void* QOZMemcpy(void* destination, const void* source, size_t bytes) {
  // memcpy requires valid pointers even for zero bytes, so an empty copy skips it.
  return bytes ? std::memcpy(destination, source, bytes) : destination;
}

void* QOZMemset(void* destination, int value, size_t bytes) {
  return bytes ? std::memset(destination, value, bytes) : destination;
}

long QOZMemLiveBlocks(void) { return g_liveBlocks.load(); }

}  // extern "C"
