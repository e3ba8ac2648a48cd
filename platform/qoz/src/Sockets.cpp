// Socket helpers: address text conversion and a raw datagram send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include "qoz/qoz.h"

namespace {
// Counts the users of the socket layer, converts address text to binary form and sends single
// datagrams to an IPv4 or IPv6 destination.
std::atomic<int> g_socketUsers{0};
}  // namespace

extern "C" {

int QOZSocketInit(void) {
  g_socketUsers.fetch_add(1);
  return 0;
}

int QOZSocketDeInit(void) {
  int n = g_socketUsers.load();
  while (n > 0 && !g_socketUsers.compare_exchange_weak(n, n - 1)) {
  }
  // n still holds the count from before the decrement: a release from 1 returns 0, and the next
  // one finds 0 and returns -1.
  return n > 0 ? 0 : -1;
}

int QOZSocketInitCount(void) { return g_socketUsers.load(); }

int QOZSocketCheckV6Address(const char* text) {
  if (!text) return 0;
  in6_addr a{};
  return inet_pton(AF_INET6, text, &a) == 1 ? 1 : 0;
}

uint32_t QOZSocketInetAddr(const char* text) {
  in_addr a{};
  if (!text || inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
  // The value stays in network byte order, ready for a sockaddr_in.
  return a.s_addr;
}

int QOZSocketInetPton(const char* text, uint8_t out[16]) {
  if (!text || !out) return -1;
  in6_addr a6{};
  if (inet_pton(AF_INET6, text, &a6) == 1) {
    std::memcpy(out, &a6, 16);
    return 0;
  }
  in_addr a4{};
  if (inet_pton(AF_INET, text, &a4) == 1) {
    std::memset(out, 0, 16);
    out[10] = 0xFF;
    out[11] = 0xFF;
    std::memcpy(out + 12, &a4, 4);
    return 0;
  }
  return -1;
}

int QOZSocketSendTo(int socket, const void* buffer, int length, int flags,
                    const struct sockaddr_storage* address) {
  // A negative length must stop here, since the cast to size_t below would turn it into a huge
  // one.
  if (socket < 0 || !buffer || length < 0 || !address) return -1;
  socklen_t len;
  if (address->ss_family == AF_INET) {
    len = sizeof(sockaddr_in);
  } else if (address->ss_family == AF_INET6) {
    len = sizeof(sockaddr_in6);
  } else {
    return -1;
  }
  ssize_t n = ::sendto(socket, buffer, static_cast<size_t>(length), flags,
                       reinterpret_cast<const sockaddr*>(address), len);
  return n < 0 ? -1 : static_cast<int>(n);
}

}  // extern "C"
