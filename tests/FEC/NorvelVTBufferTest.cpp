// The packet list on real platform mutexes, events and threads; time-outs on
// the virtual clock.
#include "NorvelVTBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace {

// Drives a linked list of packet records through inserts, seeks, searches, deletes, copies and
// shutdown, and checks its order, its cursor and its memory. Records come from MakeRecord with
// buffers from the platform allocator, and the fixture compares live blocks and live records
// before and after a test, so a leak fails the test that caused it. Order is judged by table rows,
// by a vector model run in step with the list, and by threads that insert concurrently. Reading
// moves the list's single cursor, so checks on Data() come before a call to Keys(). The blocking
// tests count readers in and out around their calls, which is what DestroyBuffer waits on.
const char kTag[] = "tests/FEC/NorvelVTBufferTest";

// Atomic because the threaded tests create records on the writer threads and have them deleted on
// the reader's.
std::atomic<int> g_recordsAlive{0};

// A record that counts itself, so that a test sees the list delete it.
struct CountedRecord : s_NorvelVTdata {
    CountedRecord() { g_recordsAlive.fetch_add(1); }
    // The override needs a virtual destructor in the base. That is what lets the count fall when
    // the list deletes the record through a base pointer.
    ~CountedRecord() override { g_recordsAlive.fetch_sub(1); }
};

// A record made as the list's users make them: buffers from the platform
// allocator. tag goes in the time stamp so that records with equal keys can
// be told apart.
s_NorvelVTdata* MakeRecord(uint32_t key, uint32_t tag = 0, bool withValues = false) {
    // Ownership passes to whoever gets the pointer. MoveData takes it over, even when it refuses
    // the record, while after WriteData the caller still has to free both buffers and the record.
    auto* record = new CountedRecord();
    record->sequenceNumber = key;
    record->timeStamp = tag;
    record->size = 4;
    record->buf = static_cast<uint8_t*>(QOZMallocEx(4, kTag, __FUNCTION__, __LINE__));
    // The payload is the key itself, so a test can tell from the bytes alone which record a copied
    // buffer came from.
    memcpy(record->buf, &key, 4);
    if (withValues) {
        record->valueCount = 2;
        record->values = static_cast<uint32_t*>(QOZMallocEx(8, kTag, __FUNCTION__, __LINE__));
        record->values[0] = key;
        record->values[1] = tag;
    }
    return record;
}

// One field of every record from head to tail (the key by default); moves
// the cursor, so callers note the cursor first.
std::vector<uint32_t> Keys(CNorvelVTBuffer& list, uint32_t s_NorvelVTdata::*field = &s_NorvelVTdata::sequenceNumber) {
    // With Size() at 0 the loop makes no read, so an empty list gives an empty vector without
    // waiting. A read that fails ends the loop early, and the shorter result then fails the
    // caller's comparison.
    std::vector<uint32_t> values;
    for (int i = 0; i < list.Size(); ++i) {
        s_NorvelVTdata out;
        if (list.ReadData(&out, false, 0, i, 0) != 1) break;
        values.push_back(out.*field);
    }
    return values;
}

// Position 2 unsorted files at the tail, so the list holds the keys in the order given, even if
// that is not sorted, and the cursor ends on the last one. The tag equals the key. A failed ASSERT
// leaves only this helper, not the test that called it.
void Append(CNorvelVTBuffer& list, const std::vector<uint32_t>& keys) {
    for (uint32_t key : keys) ASSERT_EQ(list.MoveData(MakeRecord(key, key), 2, false), 1);
}

using fectest::CountLines;
using fectest::Eventually;
using fectest::Sink;

// TearDown runs after the test body has returned, when lists local to the test are already
// destructed, so what their destructors free is counted too. Both counters are compared with their
// values at SetUp, which keeps blocks that were alive earlier from mattering.
class PacketList : public ::testing::Test {
protected:
    void SetUp() override {
        m_liveBlocks = QOZMemLiveBlocks();
        m_records = g_recordsAlive.load();
    }
    void TearDown() override {
        // Every record and buffer handed to a list is freed by it.
        EXPECT_EQ(QOZMemLiveBlocks(), m_liveBlocks);
        EXPECT_EQ(g_recordsAlive.load(), m_records);
    }
    long m_liveBlocks = 0;
    int m_records = 0;
};

// One insert and its expected outcome. The position counts for an unsorted MoveData: 0 files
// behind the head, 2 at the tail, another value behind the cursor. WriteData takes no position, so
// its rows leave it at 0.
struct InsertRow {
    const char* what;
    std::vector<uint32_t> before;
    int cursorAt;  // head offset to put the cursor on before the insert, -1: leave it
    bool move;     // MoveData, else WriteData
    uint32_t key;
    int position;
    bool sorted;
    std::vector<uint32_t> after;
    uint32_t cursorKey;
};

TEST_F(PacketList, InsertionsFollowWrapAwareKeyOrder) {
    // Append tags records with their own keys and no row has the key 1000 beforehand, so this tag
    // singles out the inserted record even where its key, such as 20, is in the list twice.
    const uint32_t kNew = 1000;  // tag of the inserted record
    const InsertRow rows[] = {
        {"move sorted between", {10, 20, 30}, -1, true, 15, 0, true, {10, 15, 20, 30}, 15},
        {"move sorted equal key goes behind", {10, 20, 30}, -1, true, 20, 0, true, {10, 20, 20, 30}, 20},
        {"move sorted above all goes to the tail", {10, 20, 30}, 0, true, 40, 0, true, {10, 20, 30, 40}, 40},
        {"move sorted below all goes to the head", {10, 20, 30}, 2, true, 5, 0, true, {5, 10, 20, 30}, 5},
        {"move sorted into empty", {}, -1, true, 7, 0, true, {7}, 7},
        {"move sorted 0 follows 65535", {65534, 65535}, 0, true, 0, 0, true, {65534, 65535, 0}, 0},
        {"move sorted 65535 precedes 0", {65534, 0, 1}, -1, true, 65535, 0, true, {65534, 65535, 0, 1}, 65535},
        {"move append to empty", {}, -1, true, 9, 2, false, {9}, 9},
        {"move position 0 goes behind the head", {1, 2}, -1, true, 9, 0, false, {1, 9, 2}, 9},
        {"move other position goes behind the cursor", {1, 2, 3}, 0, true, 9, 1, false, {1, 9, 2, 3}, 9},
        {"write sorted equal key goes in front", {10, 20, 30}, -1, false, 20, 0, true, {10, 20, 20, 30}, 20},
        {"write sorted below all goes to the head", {10, 20, 30}, -1, false, 5, 0, true, {5, 10, 20, 30}, 5},
        {"write sorted across the wrap", {65530, 2}, 0, false, 65533, 0, true, {65530, 65533, 2}, 65533},
        {"write unsorted appends", {1, 2, 3}, 0, false, 0, 0, false, {1, 2, 3, 0}, 0},
    };
    for (const InsertRow& row : rows) {
        SCOPED_TRACE(row.what);
        CNorvelVTBuffer list("rows");
        ASSERT_EQ(list.CreateBuffer(), 1);
        Append(list, row.before);
        if (row.cursorAt >= 0) {
            s_NorvelVTdata out;
            // Read for its side effect: a successful read from the head leaves the cursor on that
            // record. Without it the cursor stays on the last record appended.
            ASSERT_EQ(list.ReadData(&out, false, 0, row.cursorAt, 0), 1);
        }
        if (row.move) {
            ASSERT_EQ(list.MoveData(MakeRecord(row.key, kNew), row.position, row.sorted), 1);
        } else {
            s_NorvelVTdata* mine = MakeRecord(row.key, kNew, true);
            // Written with values as well as a payload, so that the copy has to cover both
            // buffers. The three frees below are the caller's share; the list's own copies go with
            // the list at the end of the row.
            ASSERT_EQ(list.WriteData(mine, row.sorted), 1);
            // The caller keeps its record; the list holds a copy of it.
            EXPECT_NE(list.Data(), mine);
            EXPECT_NE(list.Data()->buf, mine->buf);
            EXPECT_EQ(memcmp(list.Data()->values, mine->values, 8), 0);
            QOZMemFreeEx(mine->buf, kTag, __LINE__);
            QOZMemFreeEx(mine->values, kTag, __LINE__);
            delete mine;
        }
        ASSERT_NE(list.Data(), nullptr);
        // Checked before Keys(), which would leave the cursor on the tail. An insert puts the
        // cursor on the new record, and the tag proves that it is not an older one with the same
        // key.
        EXPECT_EQ(list.Data()->sequenceNumber, row.cursorKey);
        EXPECT_EQ(list.Data()->timeStamp, kNew);
        EXPECT_EQ(Keys(list), row.after);
        EXPECT_EQ(list.Size(), static_cast<int>(row.after.size()));
    }
}

TEST_F(PacketList, EqualKeysKeepTheirInsertionSide) {
    CNorvelVTBuffer list("ties");
    list.CreateBuffer();
    list.MoveData(MakeRecord(20, 1), 2, false);
    list.MoveData(MakeRecord(20, 2), 0, true);  // behind the first 20
    s_NorvelVTdata copy;
    copy.sequenceNumber = 20;
    copy.timeStamp = 3;
    list.WriteData(&copy, true);  // in front of both
    // With equal keys only the tags show the order. Tag 2 went in by MoveData behind tag 1, then
    // tag 3 by WriteData ahead of both, giving 3, 1, 2.
    EXPECT_EQ(Keys(list, &s_NorvelVTdata::timeStamp), (std::vector<uint32_t>{3, 1, 2}));
}

// The list against a plain vector with an index for the cursor, over long
// random runs of every structural operation. Keys come from a window across
// the 16-bit wrap, where order is by distance from 65530.
class ListModel {
public:
    struct Entry {
        uint32_t key;
        uint32_t tag;
    };
    std::vector<Entry> entries;
    // Index of the cursor, -1 exactly while entries is empty. Inserts set it to the new entry and
    // EraseCur brings it back to -1 with the last one, so the other operations can index with it
    // once they know the list is not empty.
    int cur = -1;

    // Distance from 65530 modulo 65536, which makes keys comparable as plain integers across the
    // wrap: 65530 gives 0, 65535 gives 5, 0 gives 6 and 5 gives 11. This matches the list's order
    // as long as the keys stay in a short window that starts at 65530.
    static int Rank(uint32_t key) { return static_cast<int>((key - 65530u) & 0xFFFF); }

    // The stored key stands on the left of the comparison, so condition 0 asks for entries newer
    // than the given key and 2 for older ones. A number outside 0 to 4 matches nothing.
    static bool Meets(uint32_t nodeKey, uint32_t key, int condition) {
        const int a = Rank(nodeKey), b = Rank(key);
        switch (condition) {
            case 0: return a > b;
            case 1: return a == b;
            case 2: return a < b;
            case 3: return a <= b;
            case 4: return a >= b;
            default: return false;
        }
    }
    int Size() const { return static_cast<int>(entries.size()); }
    void InsertAt(int at, Entry e) {
        entries.insert(entries.begin() + at, e);
        cur = at;
    }
    // Sorted, it scans from the head and stops at the first greater key, so an equal key ends up
    // behind its equals. Unsorted, position 0 or 2 first moves the cursor to the head or the tail,
    // and the entry then goes behind the cursor. With three entries, position 0 inserts at index
    // 1, not at 0.
    void Move(Entry e, int position, bool sorted) {
        if (entries.empty()) return InsertAt(0, e);
        if (sorted) {
            for (int i = 0; i < Size(); ++i) {
                if (Rank(entries[i].key) > Rank(e.key)) return InsertAt(i, e);
            }
            return InsertAt(Size(), e);
        }
        if (position == 0) cur = 0;
        if (position == 2) cur = Size() - 1;
        InsertAt(cur + 1, e);
    }
    // Scans from the tail for the first smaller key and inserts behind it, so an equal key lands
    // in front of its equals, the opposite side from Move. If nothing is smaller the entry becomes
    // the head.
    void Write(Entry e, bool sorted) {
        if (entries.empty()) return InsertAt(0, e);
        if (!sorted) return InsertAt(Size(), e);
        for (int i = Size() - 1; i >= 0; --i) {
            if (Rank(entries[i].key) < Rank(e.key)) return InsertAt(i + 1, e);
        }
        InsertAt(0, e);
    }
    // Mode 0 counts from the head, 1 from the cursor and 2 from the tail; another mode succeeds
    // without moving. The cursor changes only once the target is known to be in range. With five
    // entries and the cursor at 2, mode 2 with -4 goes to index 0, while mode 1 with 3 would reach
    // 5 and fails, leaving it at 2.
    bool Seek(int offset, int mode) {
        if (entries.empty()) return false;
        int to;
        if (mode == 0) {
            if (offset < 0) return false;
            to = offset;
        } else if (mode == 1) {
            to = cur + offset;
        } else if (mode == 2) {
            if (offset > 0) return false;
            to = Size() - 1 + offset;
        } else {
            return true;
        }
        if (to < 0 || to >= Size()) return false;
        cur = to;
        return true;
    }
    void EraseCur() {
        entries.erase(entries.begin() + cur);
        // The entry behind the erased one slides into its index, so the cursor is already on the
        // successor. Erasing the tail leaves it one past the end, so it steps back to the new
        // tail, or to -1 if that was the last entry.
        if (cur >= Size()) cur = Size() - 1;
    }
    int Delete(int offset, int mode) {
        if (entries.empty() || !Seek(offset, mode)) return 0;
        EraseCur();
        return 1;
    }
    // The result tells whether there was anything to look through, not whether something matched:
    // 0 for an empty list, otherwise 1. The index stays put after an erase because the next entry
    // has moved into it; advancing would skip one of two matching neighbours. Without a match the
    // cursor does not move.
    int DeleteWhere(uint32_t key, int condition) {
        if (entries.empty()) return 0;
        for (int i = 0; i < Size();) {
            if (Meets(entries[i].key, key, condition)) {
                cur = i;
                EraseCur();
            } else {
                ++i;
            }
        }
        return 1;
    }
    // The direction decides which of several matches is found: for keys 10, 20, 30 and "at or
    // after 20" it is 20 from the head but 30 from the tail. A failed search leaves the cursor
    // alone.
    int Find(uint32_t key, bool fromHead, int condition) {
        for (int k = 0; k < Size(); ++k) {
            const int i = fromHead ? k : Size() - 1 - k;
            if (Meets(entries[i].key, key, condition)) {
                cur = i;
                return 1;
            }
        }
        return 0;
    }
};

void ExpectSame(CNorvelVTBuffer& list, const ListModel& model) {
    ASSERT_EQ(list.Size(), model.Size());
    if (model.cur < 0) {
        ASSERT_EQ(list.Data(), nullptr);
        return;
    }
    ASSERT_NE(list.Data(), nullptr);
    // Tags are unique within a run, so comparing them catches a swap of two records with equal
    // keys, which comparing keys would miss.
    ASSERT_EQ(list.Data()->timeStamp, model.entries[model.cur].tag);
    // Forwards through the next links, backwards through the previous ones.
    for (int i = 0; i < model.Size(); ++i) {
        s_NorvelVTdata out;
        ASSERT_EQ(list.ReadData(&out, false, 0, i, 0), 1);
        ASSERT_EQ(out.timeStamp, model.entries[i].tag) << "from the head, at " << i;
        ASSERT_EQ(list.ReadData(&out, false, 0, -i, 2), 1);
        ASSERT_EQ(out.timeStamp, model.entries[model.Size() - 1 - i].tag) << "from the tail, at " << i;
    }
    s_NorvelVTdata out;
    // The reads above end on the head. Without this the list's cursor would part from the model's,
    // and the next step relative to the cursor would fail for no fault of the list.
    ASSERT_EQ(list.ReadData(&out, false, 0, model.cur, 0), 1);  // the cursor back where it was
}

TEST_F(PacketList, RandomRunsMatchAPlainModel) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        uint32_t state = seed * 2654435761u;
        auto random = [&](uint32_t n) {
            // Unsigned overflow is defined, so a seed gives the same run everywhere and a failing
            // seed and step can be repeated. The low eight bits are dropped because in a generator
            // modulo a power of two they repeat after short periods.
            state = state * 1664525u + 1013904223u;
            return (state >> 8) % n;
        };
        CNorvelVTBuffer list("model");
        list.CreateBuffer();
        ListModel model;
        uint32_t tag = 1;
        for (int step = 0; step < 400; ++step) {
            // Twelve neighbouring keys, 65530 to 65535 and 0 to 5. So few values over 400 steps
            // make equal keys and inserts across the wrap frequent.
            const uint32_t key = (65530u + random(12)) & 0xFFFF;
            // Offsets run from -4 to 4 and modes from 0 to 3, so seeks beyond either end, wrong
            // signs and the mode that does not move the cursor all come up. Condition 5 in the
            // next draw is the one that matches nothing.
            const int offset = static_cast<int>(random(9)) - 4;
            const int mode = static_cast<int>(random(4));
            const int condition = static_cast<int>(random(6));
            const bool flag = random(2) == 1;
            switch (random(7)) {
                case 0:
                case 1: {
                    const int position = static_cast<int>(random(3));
                    ASSERT_EQ(list.MoveData(MakeRecord(key, tag), position, flag), 1);
                    // The tag is advanced here, after the list has been given the same value, so
                    // both sides hold the same tag for this record and the next insert gets a new
                    // one.
                    model.Move({key, tag++}, position, flag);
                    break;
                }
                case 2: {
                    s_NorvelVTdata record;
                    record.sequenceNumber = key;
                    record.timeStamp = tag;
                    ASSERT_EQ(list.WriteData(&record, flag), 1);
                    model.Write({key, tag++}, flag);
                    break;
                }
                case 3: {
                    s_NorvelVTdata out;
                    const int result = list.ReadData(&out, false, 0, offset, mode);
                    if (model.Size() == 0) {
                        // A wake-up left by an earlier insert ends the wait
                        // at once, and the empty list then yields nothing.
                        ASSERT_TRUE(result == SBUF_WAIT_TIME_OUT || result == 0) << result;
                    } else {
                        // The model's Seek also moves its cursor, so this comparison keeps the two
                        // in step as well as checking the result.
                        ASSERT_EQ(result, model.Seek(offset, mode) ? 1 : 0);
                    }
                    break;
                }
                case 4:
                    ASSERT_EQ(list.DeleteData(nullptr, offset, mode), model.Delete(offset, mode));
                    break;
                case 5:
                    // Held to one in four of these draws because a single call can remove a large
                    // part of the list, and the other operations need some length to work on.
                    if (random(4) == 0) {
                        ASSERT_EQ(list.DeleteDataWithCondition(static_cast<int>(key), condition),
                                  model.DeleteWhere(key, condition));
                    }
                    break;
                default: {
                    s_NorvelVTdata out;
                    ASSERT_EQ(list.FindData(&out, static_cast<int>(key), false, 0, flag, condition),
                              model.Find(key, flag, condition));
                    break;
                }
            }
            // A failed ASSERT inside ExpectSame returns only from that helper. This wrapper ends
            // the test at the first step that differs, instead of letting later steps fail as a
            // consequence.
            ASSERT_NO_FATAL_FAILURE(ExpectSame(list, model)) << "step " << step;
        }
    }
}

struct SeekRow {
    int cursorAt;  // head offset the cursor starts on
    int offset;
    int mode;
    int result;
    uint32_t cursorKey;  // where the cursor is afterwards
};

TEST_F(PacketList, SeekModesMoveTheCursorOrLeaveIt) {
    const SeekRow rows[] = {
        {2, 0, 0, 1, 1},  {2, 4, 0, 1, 5},  {2, 5, 0, 0, 3},   {2, -1, 0, 0, 3}, {2, 1, 1, 1, 4},
        {2, -2, 1, 1, 1}, {2, 0, 1, 1, 3},  {2, 3, 1, 0, 3},   {2, -3, 1, 0, 3}, {2, 0, 2, 1, 5},
        {2, -4, 2, 1, 1}, {2, 1, 2, 0, 3},  {2, -5, 2, 0, 3},  {2, 9, 7, 1, 3},  {4, -1, 1, 1, 4},
    };
    // One list serves all rows, since a read changes nothing but the cursor and each row first
    // puts that back. Keys 1 to 5 sit at head offsets 0 to 4, so a row starting at 2 starts on key
    // 3, and a failed seek must still show key 3.
    CNorvelVTBuffer list("seek");
    list.CreateBuffer();
    Append(list, {1, 2, 3, 4, 5});
    for (const SeekRow& row : rows) {
        SCOPED_TRACE(::testing::Message() << "offset " << row.offset << " mode " << row.mode);
        s_NorvelVTdata out;
        ASSERT_EQ(list.ReadData(&out, false, 0, row.cursorAt, 0), 1);
        s_NorvelVTdata read;
        EXPECT_EQ(list.ReadData(&read, false, 0, row.offset, row.mode), row.result);
        if (row.result == 1) {
            EXPECT_EQ(read.sequenceNumber, row.cursorKey);
        }
        EXPECT_EQ(list.Data()->sequenceNumber, row.cursorKey);
    }
    // A seek on an empty list fails in every mode.
    CNorvelVTBuffer empty("empty");
    empty.CreateBuffer();
    EXPECT_EQ(empty.DeleteData(nullptr, 0, 7), 0);
    // Asking for 0 is met at once, even with nothing in the list. Asking for 2 on an empty list
    // runs into the time-out, as a later test shows.
    EXPECT_EQ(empty.WaitForNextData(0, 0), 1);
}

struct ConditionRow {
    std::vector<uint32_t> keys;
    uint32_t key;
    int condition;
    bool fromHead;
    int result;
    uint32_t found;
};

TEST_F(PacketList, FindDataConditions) {
    const ConditionRow rows[] = {
        {{10, 20, 30}, 20, 0, true, 1, 30},  {{10, 20, 30}, 20, 1, true, 1, 20},
        {{10, 20, 30}, 20, 2, true, 1, 10},  {{10, 20, 30}, 20, 2, false, 1, 10},
        {{10, 20, 30}, 20, 3, false, 1, 20}, {{10, 20, 30}, 20, 4, true, 1, 20},
        {{10, 20, 30}, 20, 4, false, 1, 30}, {{10, 20, 30}, 20, 5, true, 0, 0},
        {{10, 20, 30}, 25, 1, true, 0, 0},   {{65535, 0, 1}, 65535, 0, true, 1, 0},
        {{65535, 0, 1}, 0, 2, true, 1, 65535},
    };
    for (const ConditionRow& row : rows) {
        SCOPED_TRACE(::testing::Message() << "key " << row.key << " condition " << row.condition);
        CNorvelVTBuffer list("cond");
        list.CreateBuffer();
        Append(list, row.keys);
        s_NorvelVTdata out;
        // A marker to show that FindData does not write this field. ReadData does copy it, as
        // ReadDataCopiesShallowOrDeep checks.
        out.isValid = 7;
        EXPECT_EQ(list.FindData(&out, static_cast<int>(row.key), false, 0, row.fromHead, row.condition), row.result);
        if (row.result == 1) {
            EXPECT_EQ(out.sequenceNumber, row.found);
            EXPECT_EQ(list.Data()->sequenceNumber, row.found);
            EXPECT_EQ(out.isValid, 7);  // left as the caller had it
        }
    }
}

TEST_F(PacketList, DeleteDataWithCondition) {
    CNorvelVTBuffer list("del");
    list.CreateBuffer();
    Append(list, {99, 100, 101});
    EXPECT_EQ(list.DeleteDataWithCondition(100, 3), 1);
    EXPECT_EQ(Keys(list), (std::vector<uint32_t>{101}));
    EXPECT_EQ(list.DeleteDataWithCondition(5, 1), 1);  // nothing matched
    EXPECT_EQ(list.DeleteDataWithCondition(101, 1), 1);
    EXPECT_EQ(list.Size(), 0);
    EXPECT_EQ(list.Data(), nullptr);
    EXPECT_EQ(list.DeleteDataWithCondition(101, 1), 0);
    // Across the wrap, "less" means older.
    Append(list, {65534, 65535, 0, 1});
    // Taken as plain numbers, nothing unsigned is below 0 and this would delete nothing. By
    // wrap-aware order 65534 and 65535 come before 0 and go.
    EXPECT_EQ(list.DeleteDataWithCondition(0, 2), 1);
    EXPECT_EQ(Keys(list), (std::vector<uint32_t>{0, 1}));
    list.DestroyBuffer();
    EXPECT_EQ(list.DeleteDataWithCondition(0, 1), SBUF_NOT_RUNNING);
}

// Three ways to delete the head, differing in what the caller holds: no record, a shallow copy
// that shares the node's buffers, and a deep copy with its own. The fixture's block count would
// show a buffer freed too seldom.
TEST_F(PacketList, DeleteDataFreesTheNodeBuffersOnce) {
    CNorvelVTBuffer list("own");
    list.CreateBuffer();
    list.MoveData(MakeRecord(1, 1, true), 2, false);
    list.MoveData(MakeRecord(2, 2, true), 2, false);
    list.MoveData(MakeRecord(3, 3, true), 2, false);

    // Without a record: the head goes, the cursor moves to the new head.
    EXPECT_EQ(list.DeleteData(nullptr, 0, 0), 1);
    EXPECT_EQ(list.Data()->sequenceNumber, 2u);

    // With the shallow copy that was read: its shared pointers are cleared.
    s_NorvelVTdata shallow;
    ASSERT_EQ(list.ReadData(&shallow, false, 0, 0, 0), 1);
    // The node's buffers are freed here while the copy still points to them, so the pointers in
    // the copy must be cleared or a later use would reach freed memory.
    EXPECT_EQ(list.DeleteData(&shallow, 0, 0), 1);
    EXPECT_EQ(shallow.buf, nullptr);
    EXPECT_EQ(shallow.values, nullptr);

    // With a deep copy: the node's buffers are freed, the copy's stay the
    // caller's.
    s_NorvelVTdata deep;
    ASSERT_EQ(list.ReadData(&deep, true, 0, 0, 0), 1);
    ASSERT_NE(deep.buf, nullptr);
    uint32_t key;
    memcpy(&key, deep.buf, 4);
    EXPECT_EQ(key, 3u);
    EXPECT_EQ(list.DeleteData(&deep, 0, 0), 1);
    ASSERT_NE(deep.buf, nullptr);
    ASSERT_NE(deep.values, nullptr);
    EXPECT_EQ(list.FreeData(&deep, true, true), 1);
    // The first call freed both buffers, so a second finds nothing left and returns 0 instead of
    // freeing them again.
    EXPECT_EQ(list.FreeData(&deep, true, true), 0);
    EXPECT_EQ(list.Size(), 0);
    EXPECT_EQ(list.DeleteData(nullptr, 0, 0), 0);
}

TEST_F(PacketList, ReadDataCopiesShallowOrDeep) {
    CNorvelVTBuffer list("read");
    list.CreateBuffer();
    s_NorvelVTdata* record = MakeRecord(5, 77, true);
    record->isValid = 0;
    record->cvo = 3;
    record->kind = 2;
    record->tickCount = 123456789012ull;
    list.MoveData(record, 2, false);

    s_NorvelVTdata shallow;
    ASSERT_EQ(list.ReadData(&shallow, false, 0, 0, 0), 1);
    // MoveData keeps the buffers it was handed, without copying them, so the test's own pointer
    // still shows where they are. It may be read only while the list holds the record.
    EXPECT_EQ(shallow.buf, record->buf);
    EXPECT_EQ(shallow.isValid, 0);
    EXPECT_EQ(shallow.cvo, 3);
    EXPECT_EQ(shallow.kind, 2u);
    EXPECT_EQ(shallow.tickCount, 123456789012ull);

    s_NorvelVTdata deep;
    ASSERT_EQ(list.ReadData(&deep, true, 0, 0, 0), 1);
    EXPECT_NE(deep.buf, record->buf);
    EXPECT_EQ(memcmp(deep.buf, record->buf, 4), 0);
    EXPECT_EQ(deep.values[1], 77u);
    list.FreeData(&deep, true, true);

    // CopyData copies the fields, and the buffers only on request.
    s_NorvelVTdata copy;
    copy.isValid = 9;
    // The two flags ask for the payload and for the values separately. The result is 0 when no
    // buffer was copied and 1 when one was, so a 0 here is no failure: the plain fields have
    // arrived.
    EXPECT_EQ(list.CopyData(&copy, &shallow, false, false), 0);
    EXPECT_EQ(copy.sequenceNumber, 5u);
    EXPECT_EQ(copy.buf, nullptr);
    EXPECT_EQ(copy.isValid, 9);
    EXPECT_EQ(list.CopyData(&copy, &shallow, true, false), 1);
    EXPECT_NE(copy.buf, shallow.buf);
    EXPECT_EQ(copy.values, nullptr);
    list.FreeData(&copy, true, true);
}

TEST_F(PacketList, StoppedListRefusesAndFreesWhatItWasGiven) {
    fectest::TakeLines();
    QOZSetEngineCallBack(Sink);
    {
        CNorvelVTBuffer list("averyveryverylongname");
        EXPECT_EQ(list.GetBufferStatus(), 0);
        const int recordsBefore = g_recordsAlive.load();
        // The record is made and refused within this one call, so an unchanged count means the
        // list deleted it. The caller has no pointer left with which to do so.
        EXPECT_EQ(list.MoveData(MakeRecord(1, 1, true), 2, false), SBUF_NOT_RUNNING);
        EXPECT_EQ(g_recordsAlive.load(), recordsBefore);
        // The name is cut to 15 characters in every line of the list.
        EXPECT_EQ(CountLines("[averyveryverylo]SBUF_NOT_RUNNING"), 1);
        s_NorvelVTdata out;
        EXPECT_EQ(list.WriteData(&out, false), SBUF_NOT_RUNNING);
        EXPECT_EQ(list.ReadData(&out, false, 0, 0, 0), SBUF_NOT_RUNNING);
        EXPECT_EQ(list.FindData(&out, 1, false, 0, true, 1), SBUF_NOT_RUNNING);
        EXPECT_EQ(list.DeleteData(nullptr, 0, 0), SBUF_NOT_RUNNING);
        EXPECT_EQ(list.WaitForNextData(1, 0), SBUF_NOT_RUNNING);
        EXPECT_EQ(list.DestroyBuffer(), SBUF_NOT_RUNNING);

        EXPECT_EQ(list.CreateBuffer(), 1);
        EXPECT_EQ(list.GetBufferStatus(), 2);
        Append(list, {1, 2, 3});
        EXPECT_EQ(list.DestroyBuffer(), 1);
        EXPECT_EQ(list.GetBufferStatus(), 0);
        EXPECT_EQ(list.Size(), 0);
        EXPECT_EQ(list.Data(), nullptr);
        EXPECT_EQ(list.MoveData(MakeRecord(4), 2, false), SBUF_NOT_RUNNING);
        EXPECT_EQ(list.DestroyBuffer(), SBUF_NOT_RUNNING);

        // Started again it works as new; the destructor frees the rest.
        EXPECT_EQ(list.CreateBuffer(), 1);
        Append(list, {5, 6});
        EXPECT_EQ(Keys(list), (std::vector<uint32_t>{5, 6}));
    }
    QOZSetEngineCallBack(nullptr);
}

TEST_F(PacketList, EmptyListWaitsForItsTimeOutOnTheVirtualClock) {
    QOZVirtualClockEnable(5000);
    CNorvelVTBuffer list("timeout");
    list.CreateBuffer();
    s_NorvelVTdata out;
    // With no time to wait, the two calls report an empty list differently: ReadData gives the
    // time-out code, FindData a plain 0. Given 100 ms, both give the time-out code.
    EXPECT_EQ(list.ReadData(&out, false, 0, 0, 0), SBUF_WAIT_TIME_OUT);
    EXPECT_EQ(list.FindData(&out, 1, false, 0, true, 1), 0);

    struct Waiter {
        const char* what;
        std::function<int()> call;
    };
    const Waiter waiters[] = {
        {"ReadData", [&] { return list.ReadData(&out, false, 100, 0, 0); }},
        {"FindData", [&] { return list.FindData(&out, 1, false, 100, true, 1); }},
        {"WaitForNextData", [&] { return list.WaitForNextData(2, 100); }},
    };
    for (const Waiter& waiter : waiters) {
        SCOPED_TRACE(waiter.what);
        std::atomic<bool> done{false};
        int result = -1;
        uint64_t waited = 0;
        std::thread reader([&] {
            const uint64_t start = QOZGetTickCount();
            result = waiter.call();
            waited = QOZGetTickCount() - start;
            done.store(true);
        });
        ASSERT_TRUE(Eventually([&] {
            // The clock moves 1 ms at a time until the reader is done. One jump of 100 could fall
            // before the reader has started to wait and then not count. As the reader takes its
            // own start tick, early steps do not spoil the lower bound of 100.
            if (!done.load()) QOZVirtualClockAdvance(1);
            return done.load();
        }));
        reader.join();
        EXPECT_EQ(result, SBUF_WAIT_TIME_OUT);
        EXPECT_GE(waited, 100u);
    }
    QOZVirtualClockDisable();
}

TEST_F(PacketList, BlockedReaderWakesForAnInsert) {
    CNorvelVTBuffer list("wake");
    list.CreateBuffer();
    s_NorvelVTdata found;
    int result = -1;
    std::thread reader([&] {
        list.IncWaitCount();
        result = list.FindData(&found, 42, false, QOZ_WAIT_FOREVER, true, 1);
        list.DecWaitCount();
    });
    // Not synchronised with the reader on purpose of the check: the insert may come before its
    // search, during it or once it is blocked, and each order has to give 1.
    list.MoveData(MakeRecord(42, 1), 2, false);
    reader.join();
    // Either the search or the one search after the wake-up finds it.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(found.sequenceNumber, 42u);
}

// Destroying a list wakes every blocked reader and returns only after each
// counted reader has counted itself out.
TEST_F(PacketList, DestroyWaitsForEveryBlockedReader) {
    CNorvelVTBuffer list("recvPacket");
    list.CreateBuffer();
    std::atomic<int> counted{0};
    std::atomic<int> returned{0};
    std::atomic<bool> release{false};
    // Each reader writes its own element, so no lock is needed, and the test looks at them after
    // the joins. The -1 would show a reader that stored nothing.
    std::vector<int> results(3, -1);
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&, i] {
            list.IncWaitCount();
            // Raised after IncWaitCount, so once it reads 3 the list knows of all three readers
            // and the destroyer cannot finish without them.
            counted.fetch_add(1);
            s_NorvelVTdata out;
            if (i == 0) results[i] = list.ReadData(&out, false, QOZ_WAIT_FOREVER, 0, 0);
            if (i == 1) results[i] = list.FindData(&out, 7, false, QOZ_WAIT_FOREVER, true, 1);
            if (i == 2) {
                // A wake-up by the destroyer counts; the next round sees the
                // list stopped.
                results[i] = list.WaitForNextData(2, QOZ_WAIT_FOREVER);
            }
            // Set between the return from the list and the count-out, with the spin on release
            // holding the reader there. That makes a moment in which all calls have come back but
            // DestroyBuffer must still be waiting.
            returned.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
            list.DecWaitCount();
        });
    }
    ASSERT_TRUE(Eventually([&] { return counted.load() == 3; }));
    std::atomic<bool> destroyed{false};
    int destroyResult = -1;
    std::thread destroyer([&] {
        destroyResult = list.DestroyBuffer();
        destroyed.store(true);
    });
    ASSERT_TRUE(Eventually([&] { return returned.load() == 3; }));
    EXPECT_FALSE(destroyed.load());  // the readers have not counted out yet
    release.store(true);
    destroyer.join();
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(destroyResult, 1);
    EXPECT_EQ(results, (std::vector<int>{SBUF_NOT_RUNNING, SBUF_NOT_RUNNING, SBUF_NOT_RUNNING}));
    EXPECT_EQ(list.GetBufferStatus(), 0);
}

// The remote user's stop: the reader is blocked while its list is stopped
// and deleted; it must not touch the list afterwards (ASan watches).
TEST_F(PacketList, ReaderBlockedWhileTheListIsDeleted) {
    for (int round = 0; round < 50; ++round) {
        auto* list = new CNorvelVTBuffer("DTC");
        list->CreateBuffer();
        Append(*list, {1});
        std::atomic<int> lastResult{-1};
        // Counted in before the thread exists, so that the destroyer waits
        // for it however late it starts.
        list->IncWaitCount();
        // The list pointer is captured by value. The reader either takes the one record and then
        // blocks on the empty list, or finds the list stopped before that; fifty rounds give both
        // orders a chance.
        std::thread reader([&, list] {
            for (;;) {
                s_NorvelVTdata out;
                int r = list->ReadData(&out, false, QOZ_WAIT_FOREVER, 0, 0);
                lastResult.store(r);
                if (r == 1) list->DeleteData(&out, 0, 0);
                if (r == SBUF_NOT_RUNNING) break;
            }
            // The reader's last use of the list. Once this has counted it out, DestroyBuffer may
            // return and the list may be deleted, even though the thread is not joined yet.
            list->DecWaitCount();
        });
        EXPECT_EQ(list->DestroyBuffer(), 1);
        delete list;
        reader.join();
        EXPECT_EQ(lastResult.load(), SBUF_NOT_RUNNING);
    }
}

// Many writers file packets out of order while one reader takes them in
// sequence order, as the transport and the reorder thread do.
TEST_F(PacketList, ManyWritersAndOneReader) {
    const int kWriters = 4;
    const int kPackets = 4000;
    const uint32_t kFirst = 65000;  // the sequence numbers wrap past 65535
    CNorvelVTBuffer list("recvPacket");
    list.CreateBuffer();
    std::vector<uint32_t> delivered;
    std::thread reader([&] {
        list.IncWaitCount();
        uint32_t next = kFirst;
        while (static_cast<int>(delivered.size()) < kPackets) {
            s_NorvelVTdata out;
            int r = list.FindData(&out, static_cast<int>(next), false, QOZ_WAIT_FOREVER, true, 1);
            if (r == SBUF_NOT_RUNNING) break;
            // A wake-up may be for another packet, in which case the search for this number fails
            // and the wait starts again.
            if (r != 1) continue;
            delivered.push_back(out.sequenceNumber);
            // Deletes by key, not at the cursor: the writers' inserts move the shared cursor
            // between the search and this call, so a delete at the cursor could take a packet not
            // yet delivered.
            list.DeleteDataWithCondition(static_cast<int>(next), 1);
            next = (next + 1) & 0xFFFF;
        }
        list.DecWaitCount();
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // Each writer files its share in pairs swapped, half sorted, half
            // appended.
            for (int i = w * 2; i < kPackets; i += kWriters * 2) {
                // Offset 1 goes first, so writer 1 files packets 3 and 2, then 11 and 10. The odd
                // one is inserted sorted and the even one appended at the tail, so the list as a
                // whole is not in order and the reader has to search by number.
                for (int k : {1, 0}) {
                    if (i + k >= kPackets) continue;
                    uint32_t seq = (kFirst + static_cast<uint32_t>(i + k)) & 0xFFFF;
                    list.MoveData(MakeRecord(seq, seq), k == 0 ? 2 : 0, k == 1);
                }
            }
        });
    }
    for (std::thread& t : writers) t.join();
    reader.join();
    ASSERT_EQ(static_cast<int>(delivered.size()), kPackets);
    for (int i = 0; i < kPackets; ++i) {
        ASSERT_EQ(delivered[i], (kFirst + static_cast<uint32_t>(i)) & 0xFFFF);
    }
    EXPECT_EQ(list.Size(), 0);
}

// Concurrent sorted inserts leave the list in wrap-aware order.
TEST_F(PacketList, ConcurrentSortedInsertsStaySorted) {
    const int kWriters = 4;
    const int kPackets = 2000;
    const uint32_t kFirst = 64800;
    CNorvelVTBuffer list("sorted");
    list.CreateBuffer();
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // Writers interleave from the top down: writer 0 takes 1999, 1995 and so on to 3,
            // writer 3 takes 1996 down to 0, so each number is inserted once. Even writers use
            // MoveData and odd ones WriteData, which mixes the scan from the head with the one
            // from the tail.
            for (int i = kPackets - 1 - w; i >= 0; i -= kWriters) {
                uint32_t seq = (kFirst + static_cast<uint32_t>(i)) & 0xFFFF;
                if (w % 2 == 0) {
                    list.MoveData(MakeRecord(seq, seq), 0, true);
                } else {
                    s_NorvelVTdata copy;
                    copy.sequenceNumber = seq;
                    list.WriteData(&copy, true);
                }
            }
        });
    }
    for (std::thread& t : writers) t.join();
    std::vector<uint32_t> keys = Keys(list);
    ASSERT_EQ(static_cast<int>(keys.size()), kPackets);
    // The numbers wrap at index 736, where 64800 + 736 is 65536 and becomes 0. The sorted list
    // must carry on from 65535 to 0 there instead of starting with the small numbers.
    for (int i = 0; i < kPackets; ++i) ASSERT_EQ(keys[i], (kFirst + static_cast<uint32_t>(i)) & 0xFFFF);
}

}  // namespace
