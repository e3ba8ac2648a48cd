// Packetising and depacketising-plus-reassembling 720p-sized H.264 frames,
// each beside a memcpy of the same bytes in the same run.
//
// Depacketise covers what the receive side does from the payload records
// to one Annex-B access unit: the library copies each kept payload byte
// once into its frame store, the frame callback copies it once more into
// the access unit (two copies; the reference is one memcpy).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "rtppayload/rtp_payload.h"

namespace {

using Bytes = std::vector<uint8_t>;

// 720p frame sizes: a P frame, a busy P frame, an I frame.
const int64_t kFrameSizes[] = {15000, 60000, 150000};

// One access unit: SPS, PPS and a slice, all free of start-code emulation.
Bytes MakeAccessUnit(size_t bytes) {
  Bytes au;
  uint32_t state = 12345;
  auto nal = [&](uint8_t header, size_t size) {
    au.insert(au.end(), {0, 0, 0, 1, header});
    for (size_t i = 1; i < size; ++i) {
      state = state * 1664525u + 1013904223u;
      au.push_back(static_cast<uint8_t>(1 + (state >> 8) % 255));
    }
  };
  nal(0x67, 20);
  nal(0x68, 6);
  nal(0x65, bytes - au.size() - 4);
  return au;
}

RTP_MEDIA_DSC Unit(const Bytes& au) {
  RTP_MEDIA_DSC dsc;
  memset(&dsc, 0, sizeof(dsc));
  dsc.pData = au.data();
  dsc.nLength = static_cast<int32_t>(au.size());
  dsc.nMarker = 1;
  return dsc;
}

struct PacketStore {
  std::vector<Bytes> payloads;
  std::vector<bool> markers;
};

void KeepPacket(void*, RTP_PACK_NOTIFY_REASON_E, void* user, void* notice) {
  auto* store = static_cast<PacketStore*>(user);
  const auto* n = static_cast<const RTP_PACK_NOTIFY_S*>(notice);
  store->payloads.emplace_back(n->pPayload, n->pPayload + n->nLength);
  store->markers.push_back(n->nMarker != 0);
}

void CountPacket(void*, RTP_PACK_NOTIFY_REASON_E, void* user, void* notice) {
  *static_cast<int64_t*>(user) += static_cast<const RTP_PACK_NOTIFY_S*>(notice)->nLength;
}

void BM_Packetise(benchmark::State& state) {
  const Bytes au = MakeAccessUnit(static_cast<size_t>(state.range(0)));
  const RTP_MEDIA_DSC unit = Unit(au);
  uint8_t buffer[1512];
  int64_t bytes = 0;
  RTP_PACK_PARAM_S param{RTP_PAY_KIND_H264, 1200, buffer, sizeof(buffer), 12};
  void* packetiser = rtp_pack_create(&param, CountPacket, &bytes);
  for (auto _ : state) {
    rtp_pack_put(packetiser, &unit);
    benchmark::DoNotOptimize(buffer);
  }
  benchmark::DoNotOptimize(bytes);
  rtp_pack_delete(packetiser);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The reference for both directions: one memcpy of the frame's bytes.
void BM_Memcpy(benchmark::State& state) {
  const Bytes au = MakeAccessUnit(static_cast<size_t>(state.range(0)));
  Bytes out(au.size());
  for (auto _ : state) {
    memcpy(out.data(), au.data(), au.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The receive side's frame callback: one Annex-B access unit per frame.
struct Reassembly {
  Bytes accessUnit = Bytes(RTP_DEP_MAX_FRAME_BYTES + 4096);
  size_t length = 0;
  int64_t frames = 0;
};

void Reassemble(void*, RTP_DEP_NOTIFY_REASON_E, void* user, void* frame) {
  auto* r = static_cast<Reassembly*>(user);
  const auto* f = static_cast<const RTP_DEP_FRAME_S*>(frame);
  size_t length = 0;
  for (int i = 0; i < f->pieceCount; ++i) {
    static const uint8_t kCode[4] = {0, 0, 0, 1};
    memcpy(r->accessUnit.data() + length, kCode, 4);
    memcpy(r->accessUnit.data() + length + 4, f->pieceData[i], static_cast<size_t>(f->pieceSizes[i]));
    length += 4 + static_cast<size_t>(f->pieceSizes[i]);
  }
  r->length = length;
  r->frames++;
}

void BM_Depacketise(benchmark::State& state) {
  const Bytes au = MakeAccessUnit(static_cast<size_t>(state.range(0)));
  const RTP_MEDIA_DSC unit = Unit(au);
  uint8_t buffer[1512];
  PacketStore store;
  RTP_PACK_PARAM_S param{RTP_PAY_KIND_H264, 1200, buffer, sizeof(buffer), 12};
  void* packetiser = rtp_pack_create(&param, KeepPacket, &store);
  rtp_pack_put(packetiser, &unit);
  rtp_pack_delete(packetiser);

  std::vector<RTP_PAY_MEM> records(store.payloads.size());
  for (size_t i = 0; i < records.size(); ++i) {
    memset(&records[i], 0, sizeof(RTP_PAY_MEM));
    records[i].pay = store.payloads[i].data();
    records[i].len = static_cast<int32_t>(store.payloads[i].size());
    records[i].marker = store.markers[i];
    records[i].cvo = 4;
  }
  Reassembly reassembly;
  RTP_DEP_PARAM_S depParam{RTP_PAY_KIND_H264, 1000, 0};
  void* depacketiser = rtp_dep_create(&depParam, Reassemble, &reassembly);
  uint32_t seq = 0, ts = 0;
  for (auto _ : state) {
    ts += 3000;
    for (RTP_PAY_MEM& record : records) {
      record.seq = seq++ & 0xFFFF;
      record.ts = ts;
      rtp_dep_put(depacketiser, &record);
    }
  }
  if (reassembly.length != au.size()) state.SkipWithError("frame came back with a different size");
  rtp_dep_delete(depacketiser);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Packetise)->ArgsProduct({{std::begin(kFrameSizes), std::end(kFrameSizes)}});
BENCHMARK(BM_Depacketise)->ArgsProduct({{std::begin(kFrameSizes), std::end(kFrameSizes)}});
BENCHMARK(BM_Memcpy)->ArgsProduct({{std::begin(kFrameSizes), std::end(kFrameSizes)}});

// Prints every run as usual, then each measurement beside its memcpy.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) m_rates[run.benchmark_name()] = rate->second.value;
    }
  }
  void PrintRatios() const {
    printf("\n%-28s %12s %12s %8s\n", "MB/s (1 MB = 1e6 bytes)", "code", "memcpy", "ratio");
    for (const auto& entry : m_rates) {
      const std::string& name = entry.first;
      if (name.rfind("BM_Memcpy", 0) == 0) continue;
      auto reference = m_rates.find("BM_Memcpy" + name.substr(name.find('/')));
      if (reference == m_rates.end()) continue;
      printf("%-28s %12.0f %12.0f %8.3f\n", name.c_str(), entry.second / 1e6,
             reference->second / 1e6, entry.second / reference->second);
    }
  }

 private:
  std::map<std::string, double> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
