// SRTP protect + unprotect per packet through the channel's packet steps,
// beside the bare libsrtp calls on contexts of the same suite in the same
// run: AES_CM_128_HMAC_SHA1_80 with a direct key, and AES-128-GCM from key
// material (MKI and roll-over trailer) beside bare AES-128-GCM.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "SrtpChannel.h"

namespace {

constexpr int kPayload = 1200;
constexpr int kCapacity = 1512;
constexpr uint32_t kSsrc = 0x11223344;

using Clock = std::chrono::steady_clock;
std::map<int, double> g_bareNs;  // by profile

void MakeRtp(unsigned char* b, uint16_t seq) {
  b[0] = 0x80;
  b[1] = 0x60;
  b[2] = static_cast<unsigned char>(seq >> 8);
  b[3] = static_cast<unsigned char>(seq);
  std::memset(b + 4, 0, 4);
  for (int i = 0; i < 4; ++i) b[8 + i] = static_cast<unsigned char>(kSsrc >> (24 - 8 * i));
  std::memset(b + 12, 0x5A, kPayload);
}

std::vector<unsigned char> Key(size_t n) {
  std::vector<unsigned char> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<unsigned char>(i * 7 + 3);
  return k;
}

// Runs the timed loop: a fresh packet each time (its sequence number
// advancing), then step(buffer, length); returns ns per packet.
template <typename Step>
double MeasureLoop(benchmark::State& state, Step step) {
  std::vector<unsigned char> buf(kCapacity);
  uint16_t seq = 1;
  int64_t n = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    MakeRtp(buf.data(), seq++);
    if (!step(buf.data(), 12 + kPayload)) {
      state.SkipWithError("a packet was refused");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    ++n;
  }
  state.SetItemsProcessed(n);
  return n ? std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n) : 0;
}

void BM_BareLibsrtp(benchmark::State& state) {
  const int profile = static_cast<int>(state.range(0));
  std::vector<unsigned char> key = Key(PXR_SRTP_DirectKeyLength(profile));
  int status = 0;
  srtp_t tx = PXR_SRTP_OpenSession(profile, kSsrc, key.data(), PXR_SRTP_SEND, 0, 0, 0, nullptr, &status);
  srtp_t rx = PXR_SRTP_OpenSession(profile, 0, key.data(), PXR_SRTP_RECV, 0, 0, 0, nullptr, &status);
  g_bareNs[profile] = MeasureLoop(state, [&](unsigned char* p, int len) {
    return srtp_protect(tx, p, &len) == 0 && srtp_unprotect(rx, p, &len) == 0;
  });
  state.counters["ns_per_packet"] = g_bareNs[profile];
  PXR_SRTP_CloseSession(tx);
  PXR_SRTP_CloseSession(rx);
}

void BM_ChannelSteps(benchmark::State& state) {
  const int profile = static_cast<int>(state.range(0));
  const bool material = state.range(1) != 0;
  CSrtpChannel a, b;
  a.SetLocalSSRC(kSsrc);
  int r = 0;
  if (material) {
    std::vector<unsigned char> inKey = Key(32), rnd = Key(16);
    for (CSrtpChannel* c : {&a, &b}) {
      c->SetSRTPOn(true);
      r |= c->EnableRecvSRTP(7, 0x4D4B0001, 0, 5, 100, inKey.data(), 32, rnd.data(), 16);
      r |= c->EnableSendSRTP(7, 0x4D4B0001, 0, 5, 100, inKey.data(), 32, rnd.data(), 16);
    }
  } else {
    std::vector<unsigned char> key = Key(PXR_SRTP_DirectKeyLength(profile));
    char* k = reinterpret_cast<char*>(key.data());
    for (CSrtpChannel* c : {&a, &b}) {
      c->SetSRTPOn(true);
      r |= c->EnableRecvSRTP(profile, k, static_cast<unsigned>(key.size()));
      r |= c->EnableSendSRTP(profile, k, static_cast<unsigned>(key.size()));
    }
  }
  if (r != 0) {
    state.SkipWithError("set-up failed");
    return;
  }
  const double ns = MeasureLoop(state, [&](unsigned char* p, int len) {
    if (a.ProtectRTP(p, &len, kCapacity) != 0) return false;
    unsigned int ulen = static_cast<unsigned int>(len);
    return b.UnprotectRTP(p, &ulen) == 0;
  });
  state.counters["ns_per_packet"] = ns;
  if (g_bareNs[profile] > 0) state.counters["vs_bare_libsrtp"] = ns / g_bareNs[profile];
}

}  // namespace

// Bare first: the channel figures are printed as ratios to it.
BENCHMARK(BM_BareLibsrtp)->Arg(PXR_SRTP_AES_CM_128_HMAC_SHA1_80)->Arg(PXR_SRTP_AEAD_AES_128_GCM);
BENCHMARK(BM_ChannelSteps)
    ->Args({PXR_SRTP_AES_CM_128_HMAC_SHA1_80, 0})
    ->Args({PXR_SRTP_AEAD_AES_128_GCM, 0})
    ->Args({PXR_SRTP_AEAD_AES_128_GCM, 1});
