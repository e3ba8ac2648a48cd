// The packet list in the reorder thread's steady state, beside std::map and
// std::list doing the same work in the same run: with depth packets waiting,
// each round files one 1200-byte packet at the tail, finds the oldest by key,
// reads the head and deletes it. SortedInsert files a late packet in key
// order into the middle of the queue and takes it out again.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <vector>

#include "NorvelVTBuffer.h"
#include "qoz/qoz.h"

namespace {

// Two workloads run over the same payload at queue depths 10, 100 and 1000: a moving window that
// gains a packet at the tail and loses one at the head, and an insert into the middle that is
// undone at once. Each container is filled before the timed loop, and a round puts in one packet
// and takes out one, so the time per round belongs to one depth. The packet's allocation and
// payload copy are timed in all of them.
const char kTag[] = "bench/fec/ListBench";
const uint32_t kPayload = 1200;

// The key is cut to 16 bits, so a lookup has to cut its counter the same way: packet 65537 is
// filed under 1. Keys stay unique as long as no more than 65536 packets wait, far above the 1001
// reached here.
s_NorvelVTdata* MakePacket(uint32_t seq, const uint8_t* payload) {
    auto* record = new s_NorvelVTdata();
    record->sequenceNumber = seq & 0xFFFF;
    record->size = kPayload;
    record->buf = static_cast<uint8_t*>(QOZMallocEx(kPayload, kTag, __FUNCTION__, __LINE__));
    memcpy(record->buf, payload, kPayload);
    return record;
}

void Depths(benchmark::internal::Benchmark* b) {
    for (int depth : {10, 100, 1000}) b->Arg(depth);
}

void BM_VTBuffer_FileFindRead(benchmark::State& state) {
    const uint32_t depth = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> payload(kPayload, 0x5a);
    CNorvelVTBuffer list("recvPacket");
    list.CreateBuffer();
    uint32_t next = 0;
    for (; next < depth; ++next) list.MoveData(MakePacket(next, payload.data()), 2, false);
    uint32_t oldest = 0;
    for (auto _ : state) {
        // Filing comes before deleting, so the lookup sees depth + 1 packets. At depth 10 the
        // first round files 10, looks up 0 and deletes the head, which leaves 1 to 10.
        list.MoveData(MakePacket(next++, payload.data()), 2, false);
        s_NorvelVTdata found;
        list.FindData(&found, static_cast<int>(oldest & 0xFFFF), false, 0, true, 1);
        s_NorvelVTdata head;
        list.ReadData(&head, false, 0, 0, 0);
        benchmark::DoNotOptimize(head.buf[0]);
        list.DeleteData(&head, 0, 0);
        ++oldest;
    }
    state.SetItemsProcessed(state.iterations());
}

struct Packet {
    uint32_t seq;
    std::vector<uint8_t> bytes;
};

void BM_StdMap_FileFindRead(benchmark::State& state) {
    const uint32_t depth = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> payload(kPayload, 0x5a);
    std::map<uint32_t, std::vector<uint8_t>> queue;
    uint32_t next = 0;
    for (; next < depth; ++next) queue.emplace(next, payload);
    uint32_t oldest = 0;
    for (auto _ : state) {
        queue.emplace(next++, payload);
        // The map is keyed by the whole 32-bit counter. oldest is the smallest key, so find and
        // begin() reach the same element, but only find has to search the tree.
        auto found = queue.find(oldest);
        benchmark::DoNotOptimize(found);
        auto head = queue.begin();
        benchmark::DoNotOptimize(head->second[0]);
        queue.erase(head);
        ++oldest;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StdList_FileFindRead(benchmark::State& state) {
    const uint32_t depth = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> payload(kPayload, 0x5a);
    std::list<Packet> queue;
    uint32_t next = 0;
    for (; next < depth; ++next) queue.push_back({next, payload});
    uint32_t oldest = 0;
    for (auto _ : state) {
        queue.push_back({next++, payload});
        // The scan starts at the front, where the oldest packet waits, so it matches on its first
        // comparison whatever the depth.
        auto found = std::find_if(queue.begin(), queue.end(), [&](const Packet& p) { return p.seq == oldest; });
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(queue.front().bytes[0]);
        queue.pop_front();
        ++oldest;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VTBuffer_SortedInsert(benchmark::State& state) {
    const uint32_t depth = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> payload(kPayload, 0x5a);
    CNorvelVTBuffer list("recvPacket");
    list.CreateBuffer();
    // Even sequence numbers wait; odd ones come late and go in between.
    for (uint32_t i = 0; i < depth; ++i) list.MoveData(MakePacket(2 * i, payload.data()), 2, false);
    // An odd key near the middle of the waiting even ones: depth 10 holds 0 to 18 and gives 11,
    // which belongs between 10 and 12.
    const int late = static_cast<int>(depth | 1);
    for (auto _ : state) {
        list.MoveData(MakePacket(static_cast<uint32_t>(late), payload.data()), 0, true);
        list.DeleteDataWithCondition(late, 1);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_StdMap_SortedInsert(benchmark::State& state) {
    const uint32_t depth = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> payload(kPayload, 0x5a);
    std::map<uint32_t, std::vector<uint8_t>> queue;
    for (uint32_t i = 0; i < depth; ++i) queue.emplace(2 * i, payload);
    const uint32_t late = depth | 1;
    for (auto _ : state) {
        queue.emplace(late, payload);
        // Without this erase the next emplace would find the key present and insert nothing.
        // Erasing by key costs a second tree search.
        queue.erase(late);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_VTBuffer_FileFindRead)->Apply(Depths);
BENCHMARK(BM_StdMap_FileFindRead)->Apply(Depths);
BENCHMARK(BM_StdList_FileFindRead)->Apply(Depths);
BENCHMARK(BM_VTBuffer_SortedInsert)->Apply(Depths);
BENCHMARK(BM_StdMap_SortedInsert)->Apply(Depths);

}  // namespace

BENCHMARK_MAIN();
