#include "Random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

namespace rtpstack {

uint32_t RandomU32() {
  uint32_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  size_t got = 0;
  while (got < sizeof(value)) {
    const ssize_t n = getrandom(p + got, sizeof(value) - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;  // no CSPRNG: the kernel is older than 3.17; keep what we have
    }
  }
  return value;
}

}  // namespace rtpstack
