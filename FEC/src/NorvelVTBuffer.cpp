/*
 * Keeps records in a doubly linked list under one mutex and wakes waiting readers through one
 * event. WriteData and MoveData place the shared cursor, let m_Add link the node there and set the
 * event; ReadData and FindData wait without the mutex, then take it, place the cursor and copy the
 * record out. The cursor belongs to the list, not to a thread, so a step relative to it depends on
 * what other threads did in between. CreateBuffer must run before records are accepted, and
 * DestroyBuffer stops the list in stages: change the status, wake, wait for readers, free.
 */
#include "NorvelVTBuffer.h"

#include <cstring>
#include <new>

#include "qoz/QozLog.h"

namespace {

const char kTag[] = "FEC/src/NorvelVTBuffer";

// Keys are 16-bit sequence numbers: a is after b when (a - b) mod 65536 lies
// in the lower half. Keys that agree in their low 16 bits but not above
// (never RTP sequence numbers) fall back to plain order, so that only equal
// keys compare equal.
int CompareKeys(uint32_t a, uint32_t b) {
    if (a == b) return 0;
    // With a = 2 and b = 65535, d is 3, so 2 comes after 65535; swapped, d is 65533 and the result
    // is -1. The order is consistent only while the keys in the list span less than 32768.
    const uint16_t d = static_cast<uint16_t>(a - b);
    if (d == 0) return a > b ? 1 : -1;
    return d < 0x8000 ? 1 : -1;
}

// The node's key stands on the left, so condition 0 selects nodes after key. An unknown condition
// matches nothing: a search fails and a delete removes nothing.
bool KeyMeets(uint32_t nodeKey, uint32_t key, int condition) {
    const int c = CompareKeys(nodeKey, key);
    switch (condition) {
        case 0: return c > 0;
        case 1: return c == 0;
        case 2: return c < 0;
        case 3: return c <= 0;
        case 4: return c >= 0;
        default: return false;
    }
}

// A copy of bytes from the platform allocator, or null.
template <typename T>
T* DuplicateBlock(const T* source, size_t bytes) {
    T* copy = static_cast<T*>(QOZMallocEx(bytes, kTag, __FUNCTION__, __LINE__));
    if (copy != nullptr) QOZMemcpy(copy, source, bytes);
    return copy;
}

size_t ValueBytes(const s_NorvelVTdata* record) {
    // Widened before the multiplication, so a large valueCount does not wrap where size_t has 64
    // bits; 3 entries give 12 bytes.
    return static_cast<size_t>(record->valueCount) * sizeof(uint32_t);
}

// Frees both buffers of a record, clearing the pointers; true when anything
// was freed.
bool FreeBuffers(s_NorvelVTdata* record, bool freeBuf, bool freeValues) {
    bool freed = false;
    if (freeBuf && record->buf != nullptr) {
        QOZMemFreeEx(record->buf, kTag, __LINE__);
        record->buf = nullptr;
        freed = true;
    }
    if (freeValues && record->values != nullptr) {
        QOZMemFreeEx(record->values, kTag, __LINE__);
        record->values = nullptr;
        freed = true;
    }
    return freed;
}

// Frees a record the list owns or refuses, with its buffers.
void DisposeRecord(s_NorvelVTdata* record) {
    // MoveData on a stopped list passes its argument here before testing it for null.
    if (record == nullptr) return;
    FreeBuffers(record, true, true);
    delete record;
}

}  // namespace

s_NorvelVTdata::s_NorvelVTdata()
    : sequenceNumber(0),
      ssrc(0),
      payloadType(0),
      size(0),
      timeStamp(0),
      tickCount(0),
      valueCount(0),
      values(nullptr),
      context(nullptr),
      buf(nullptr),
      reserved{0, 0, 0, 0, 0},
      isValid(1),
      cvo(0),
      kind(0) {}

// Frees no buffers because records are copied by plain assignment: a shallow copy from ReadData
// points at the node's buffers, and freeing them here would release them twice.
s_NorvelVTdata::~s_NorvelVTdata() {}

// The list mutex, held for the guard's scope.
class CNorvelVTBuffer::Lock {
public:
    explicit Lock(const CNorvelVTBuffer* list) : m_hMutex(list->m_hMutex) {
        QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, kTag, __LINE__);
    }
    ~Lock() { QOZUnlockMutexEx(m_hMutex, kTag, __LINE__); }
    // A copied guard would unlock the mutex a second time.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    QOZHANDLE m_hMutex;
};

// Marks a call that may block for its whole duration; the destroyer waits
// until none is left.
class CNorvelVTBuffer::BlockingCall {
public:
    // The call counts itself in before it looks at the status, while DestroyBuffer changes the
    // status before it looks at the count. So either the call sees the stop or the destroyer sees
    // the call.
    explicit BlockingCall(CNorvelVTBuffer* list) : m_pList(list) { m_pList->m_nActiveCalls.fetch_add(1); }
    ~BlockingCall() { m_pList->LeaveCall(); }
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

private:
    CNorvelVTBuffer* m_pList;
};

CNorvelVTBuffer::CNorvelVTBuffer(const char* name)
    : m_head(nullptr),
      m_tail(nullptr),
      m_cur(nullptr),
      m_nCount(0),
      m_hMutex(QOZCreateMutexEx(kTag, __LINE__)),
      m_hEvent(QOZCreateEventEx(kTag, __LINE__)),
      m_nStatus(STATUS_IDLE),
      m_nWaitCount(0),
      m_nActiveCalls(0) {
    // Clearing the whole array supplies the terminator, since strncpy adds none when name has 15
    // characters or more.
    memset(m_szName, 0, sizeof(m_szName));
    if (name != nullptr) strncpy(m_szName, name, sizeof(m_szName) - 1);
    if (m_hMutex == QOZ_INVALID_HANDLE || m_hEvent == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%s]mutex or event creation fail\n", m_szName);
    }
    QOZResetEvent(m_hEvent);
    VE_LOG(3, "[%s]", m_szName);
}

CNorvelVTBuffer::~CNorvelVTBuffer() {
    DestroyBuffer();
    {
        // A blocking call on a list that was already stopped may still be on
        // its way out.
        std::unique_lock<std::mutex> guard(m_leaveMutex);
        // DestroyBuffer returns without waiting when the list is not running, so this wait has to
        // come before the mutex and the event are deleted.
        m_leaveCv.wait(guard, [this] { return m_nActiveCalls.load() <= 0; });
    }
    while (m_head != nullptr) {
        Node* node = m_head;
        Unlink(node);
        FreeRecord(node);
    }
    QOZDeleteMutex(m_hMutex);
    QOZDeleteEvent(m_hEvent);
    m_hMutex = QOZ_INVALID_HANDLE;
    m_hEvent = QOZ_INVALID_HANDLE;
}

int CNorvelVTBuffer::CreateBuffer() {
    Lock lock(this);
    m_nStatus.store(STATUS_RUNNING);
    // Drops a wake-up left over from the last stop, which would otherwise end the first wait with
    // no record in the list.
    QOZResetEvent(m_hEvent);
    VE_LOG(3, "[%s]", m_szName);
    return 1;
}

// A reader that has counted itself in must not call this, since it would wait for its own
// DecWaitCount.
int CNorvelVTBuffer::DestroyBuffer() {
    VE_LOG(3, "[%s]", m_szName);
    {
        Lock lock(this);
        if (m_nStatus.load() != STATUS_RUNNING) {
            VE_LOG(1, "[%s]Buffer Not Running", m_szName);
            return SBUF_NOT_RUNNING;
        }
        // The status changes before the event is set, so a woken reader finds the list stopped and
        // WaitEvent passes the signal on.
        m_nStatus.store(STATUS_DESTROYING);
        QOZSetEvent(m_hEvent);
        VE_LOG(3, "[%s]setEvent", m_szName);
    }
    {
        // The list mutex is free during this wait, because a woken reader may still have to take
        // it before it can leave.
        std::unique_lock<std::mutex> guard(m_leaveMutex);
        auto readersGone = [this] { return m_nWaitCount.load() <= 0 && m_nActiveCalls.load() <= 0; };
        if (!readersGone()) {
            VE_LOG(3, "[%s]Wait for Destroy Buffer\n", m_szName);
            m_leaveCv.wait(guard, readersGone);
        }
    }
    // Writers are not counted as blocking calls, so the mutex is what keeps them away from the
    // nodes while these are freed.
    Lock lock(this);
    while (m_head != nullptr) {
        Node* node = m_head;
        Unlink(node);
        FreeRecord(node);
    }
    m_nStatus.store(STATUS_IDLE);
    // Extra DecWaitCount calls can leave the count below zero, which the test above accepts; the
    // next run starts from zero again.
    m_nWaitCount.store(0);
    return 1;
}

int CNorvelVTBuffer::WriteData(s_NorvelVTdata* record, bool sorted) {
    if (!IsRunning()) return SBUF_NOT_RUNNING;
    if (record == nullptr) return 0;
    Lock lock(this);
    // Tested again under the lock, because DestroyBuffer may have changed the status since the
    // first test.
    if (!IsRunning()) return SBUF_NOT_RUNNING;

    s_NorvelVTdata* copy = new (std::nothrow) s_NorvelVTdata(*record);
    if (copy == nullptr) {
        VE_LOG(1, "[F#][%s]WriteData out of memory\n", m_szName);
        return 0;
    }
    // The copied record still points at the caller's buffers. Without clearing them, a failed
    // allocation would make DisposeRecord free memory the caller owns.
    copy->values = nullptr;
    copy->buf = nullptr;
    bool copied = true;
    if (record->values != nullptr) {
        copy->values = DuplicateBlock(record->values, ValueBytes(record));
        copied = copy->values != nullptr;
    }
    if (copied && record->buf != nullptr) {
        copy->buf = DuplicateBlock(record->buf, record->size);
        copied = copy->buf != nullptr;
    }

    bool after = true;
    if (sorted) {
        // In front of existing records with the same key.
        Node* node = m_tail;
        // Walks back past equal and later keys. Adding 7 to 5, 7, 9 passes 9 and 7 and stops at 5,
        // so the new record lands between 5 and the old 7.
        while (node != nullptr && CompareKeys(node->data->sequenceNumber, copy->sequenceNumber) >= 0) {
            node = node->prev;
        }
        if (node != nullptr) {
            m_cur = node;
        } else if (m_head != nullptr) {
            m_cur = m_head;  // no smaller key: the record becomes the head
            after = false;
        }
    } else if (m_cur != nullptr) {
        // m_Add inserts behind the cursor, so placing it on the tail appends. In an empty list the
        // cursor stays null and m_Add makes the first node.
        m_cur = m_tail;
    }
    // The copied flag is tested first, so a record with a missing buffer is never linked.
    if (!copied || !m_Add(copy, after)) {
        VE_LOG(1, "[F#][%s]WriteData out of memory\n", m_szName);
        DisposeRecord(copy);
        return 0;
    }
    QOZSetEvent(m_hEvent);
    return 1;
}

int CNorvelVTBuffer::MoveData(s_NorvelVTdata* record, int position, bool sorted) {
    if (!IsRunning()) {
        VE_LOG(1, "[%s]SBUF_NOT_RUNNING\n", m_szName);
        DisposeRecord(record);
        return SBUF_NOT_RUNNING;
    }
    if (record == nullptr) return 0;
    if (record->buf == nullptr) VE_LOG(1, "[%s]MoveData Warning. No Data\n", m_szName);

    Lock lock(this);
    if (!IsRunning()) {
        VE_LOG(1, "[%s]SBUF_NOT_RUNNING\n", m_szName);
        DisposeRecord(record);
        return SBUF_NOT_RUNNING;
    }
    bool after = true;
    if (sorted) {
        // Behind existing records with the same key.
        Node* node = m_head;
        // Adding 7 to 5, 7, 9 passes 5 and 7 and stops at 9; the record goes in front of 9, behind
        // the old 7.
        while (node != nullptr && CompareKeys(node->data->sequenceNumber, record->sequenceNumber) <= 0) {
            node = node->next;
        }
        if (node != nullptr) {
            m_cur = node;
            after = false;
        } else if (m_cur != nullptr) {
            m_cur = m_tail;  // no greater key: the record becomes the tail
        }
    } else if (m_cur != nullptr) {
        // With A, B, C and the cursor on B, position 0 gives A, X, B, C, position 2 gives A, B, C,
        // X, and position 1 gives A, B, X, C.
        if (position == 0) {
            m_cur = m_head;
        } else if (position == 2) {
            m_cur = m_tail;
        }
    }
    if (!m_Add(record, after)) {
        VE_LOG(1, "[F#][%s]MoveData out of memory\n", m_szName);
        DisposeRecord(record);
        return 0;
    }
    QOZSetEvent(m_hEvent);
    return 1;
}

int CNorvelVTBuffer::ReadData(s_NorvelVTdata* out, bool deep, unsigned int timeout, int offset, int seekMode) {
    // Declared before the Lock below and so destroyed after it: the mutex is released before the
    // call counts itself out, and the destroyer cannot delete it too early.
    BlockingCall call(this);
    if (!IsRunning()) {
        VE_LOG(1, "[%s]SBUF_NOT_RUNNING\n", m_szName);
        return SBUF_NOT_RUNNING;
    }
    // Read without the lock. Another reader may empty the list before the lock is taken; m_Seek
    // then finds no cursor and the call returns 0.
    if (m_nCount.load() == 0) {
        const int woken = WaitEvent(timeout);
        if (woken == 1) return SBUF_WAIT_TIME_OUT;
        if (woken != 0 || !IsRunning()) {
            VE_LOG(1, "[%s]SBUF_NOT_RUNNING\n", m_szName);
            return SBUF_NOT_RUNNING;
        }
    }
    Lock lock(this);
    if (!IsRunning()) {
        VE_LOG(1, "[%s]SBUF_NOT_RUNNING\n", m_szName);
        return SBUF_NOT_RUNNING;
    }
    if (!m_Seek(offset, seekMode)) {
        VE_LOG(1, "[%s]Seek Failed\n", m_szName);
        return 0;
    }
    if (out == nullptr) return 0;
    // After a shallow copy, out points at buffers that last only as long as the node. Unlike
    // FindData, this also copies isValid and reserved.
    if (!CopyOut(m_cur, out, deep, true)) {
        VE_LOG(1, "[F#][%s]ReadData out of memory\n", m_szName);
        return 0;
    }
    return 1;
}

int CNorvelVTBuffer::FindData(s_NorvelVTdata* out, int key, bool deep, unsigned int timeout, bool fromHead,
                              int condition) {
    BlockingCall call(this);
    const uint32_t wanted = static_cast<uint32_t>(key);
    // Round 0 searches and may wait; round 1 searches once more and gives up. A wake-up for some
    // other key uses up the wait, so 0 can come back before the timeout has passed.
    for (int round = 0; round < 2; ++round) {
        {
            Lock lock(this);
            if (!IsRunning()) return SBUF_NOT_RUNNING;
            Node* node = m_FindDataWithCondition(wanted, fromHead, condition);
            if (node != nullptr) {
                // The cursor stays on the match, even with a null out, so DeleteData with offset 0
                // and seekMode 1 removes it if nothing moved the cursor meanwhile.
                m_cur = node;
                if (out == nullptr) return 1;
                if (!CopyOut(node, out, deep, false)) {
                    VE_LOG(1, "[F#][%s]FindData out of memory\n", m_szName);
                    return 0;
                }
                return 1;
            }
            if (round == 1 || timeout == 0) return 0;
        }
        const int woken = WaitEvent(timeout);
        if (woken == 1) {
            VE_LOG(4, "[F#][%s]FindData Error. Time out\n", m_szName);
            return SBUF_WAIT_TIME_OUT;
        }
        if (woken != 0 || !IsRunning()) return SBUF_NOT_RUNNING;
    }
    return 0;
}

int CNorvelVTBuffer::CopyData(s_NorvelVTdata* destination, s_NorvelVTdata* source, bool copyBuf,
                              bool copyValues) {
    if (!IsRunning()) {
        VE_LOG(1, "[%s]SBUF_NOT_RUNNING\n", m_szName);
        return SBUF_NOT_RUNNING;
    }
    if (destination == nullptr || source == nullptr || destination == source) return 0;
    Lock lock(this);
    // Saved because the assignment below overwrites the whole record. size and valueCount do come
    // from source, even when the buffers are not copied. A pointer replaced further down is not
    // freed here.
    uint32_t* keptValues = destination->values;
    uint8_t* keptBuf = destination->buf;
    const uint8_t keptValid = destination->isValid;
    uint32_t keptReserved[5];
    memcpy(keptReserved, destination->reserved, sizeof(keptReserved));
    *destination = *source;
    destination->values = keptValues;
    destination->buf = keptBuf;
    destination->isValid = keptValid;
    memcpy(destination->reserved, keptReserved, sizeof(keptReserved));

    bool copied = false;
    if (copyBuf && source->buf != nullptr) {
        if (uint8_t* bytes = DuplicateBlock(source->buf, source->size)) {
            destination->buf = bytes;
            copied = true;
        }
    }
    if (copyValues && source->values != nullptr) {
        if (uint32_t* values = DuplicateBlock(source->values, ValueBytes(source))) {
            destination->values = values;
            copied = true;
        }
    }
    // When both buffers are asked for, 1 means that at least one of them was copied.
    return copied ? 1 : 0;
}

int CNorvelVTBuffer::FreeData(s_NorvelVTdata* record, bool freeBuf, bool freeValues) {
    if (record == nullptr) return 0;
    Lock lock(this);
    return FreeBuffers(record, freeBuf, freeValues) ? 1 : 0;
}

int CNorvelVTBuffer::DeleteData(s_NorvelVTdata* record, int offset, int seekMode) {
    Lock lock(this);
    if (!IsRunning()) return SBUF_NOT_RUNNING;
    if (m_cur == nullptr) return 0;
    if (!m_Seek(offset, seekMode)) return 0;
    s_NorvelVTdata* held = m_cur->data;
    // If record is the node's own record, DeleteNode deletes it as a whole and there is no
    // separate copy to adjust.
    if (record != nullptr && record != held) {
        // A shallow copy shares the node's buffers: they are freed with the
        // node below, so the copy must not keep them.
        if (record->buf == held->buf) record->buf = nullptr;
        if (record->values == held->values) record->values = nullptr;
    }
    // The cursor already stands on the node. Passing the caller's offset again would step twice:
    // offset 1 in mode 1 would delete the second node after the start.
    DeleteNode(0, 1);
    return 1;
}

void CNorvelVTBuffer::DeleteNode(int offset, int seekMode) {
    if (!m_Seek(offset, seekMode) || m_cur == nullptr) return;
    Node* node = m_cur;
    Unlink(node);
    FreeRecord(node);
}

int CNorvelVTBuffer::DeleteDataWithCondition(int key, int condition) {
    if (!IsRunning()) return SBUF_NOT_RUNNING;
    if (m_nCount.load() == 0) return 0;
    Lock lock(this);
    if (!IsRunning()) return SBUF_NOT_RUNNING;
    const uint32_t wanted = static_cast<uint32_t>(key);
    Node* node = m_head;
    while (node != nullptr) {
        // Fetched first, because FreeRecord releases the node. With keys 65534, 65535, 0, 1,
        // condition 3 and key 65535 remove the first two and leave 0 and 1.
        Node* next = node->next;
        if (KeyMeets(node->data->sequenceNumber, wanted, condition)) {
            Unlink(node);
            FreeRecord(node);
        }
        node = next;
    }
    return 1;
}

// Counts wake-ups, not records: it does not look at the contents, and a record already in the list
// does not shorten the wait.
int CNorvelVTBuffer::WaitForNextData(int count, unsigned int timeout) {
    if (count < 1) return 1;
    BlockingCall call(this);
    for (int i = 0; i < count; ++i) {
        if (!IsRunning()) return SBUF_NOT_RUNNING;
        const int woken = WaitEvent(timeout);
        if (woken == 1) return SBUF_WAIT_TIME_OUT;
        if (woken != 0) return SBUF_NOT_RUNNING;
    }
    return 1;
}

s_NorvelVTdata* CNorvelVTBuffer::Data() {
    Lock lock(this);
    // The lock covers only the reading of the pointer, not the caller's later use of the record.
    return m_cur != nullptr ? m_cur->data : nullptr;
}

int CNorvelVTBuffer::IncWaitCount() { return m_nWaitCount.fetch_add(1); }

int CNorvelVTBuffer::DecWaitCount() {
    std::lock_guard<std::mutex> guard(m_leaveMutex);
    // The value before the decrement is returned, so the last reader to leave gets 1.
    const int before = m_nWaitCount.fetch_sub(1);
    m_leaveCv.notify_all();
    return before;
}

void CNorvelVTBuffer::LeaveCall() {
    std::lock_guard<std::mutex> guard(m_leaveMutex);
    m_nActiveCalls.fetch_sub(1);
    // Notified at each exit, even if other calls remain; the waiting side tests its counts again.
    m_leaveCv.notify_all();
}

int CNorvelVTBuffer::WaitEvent(unsigned int timeout) {
    const int result = QOZWaitEventTimeoutEx(m_hEvent, timeout, kTag, __LINE__);
    // Runs without the list mutex, which writers and DestroyBuffer hold while they set the event.
    // The signal passed on by the last reader stays behind until CreateBuffer resets it.
    if (result == 0 && !IsRunning()) QOZSetEvent(m_hEvent);
    return result;
}

// Moves the cursor only on success; a step past either end returns false and leaves it where it
// was. Mode 0 counts from the head, 1 from the cursor, 2 from the tail; among five nodes, mode 2
// with offset -1 selects the fourth.
bool CNorvelVTBuffer::m_Seek(int offset, int seekMode) {
    if (m_cur == nullptr) return false;
    Node* node = nullptr;
    switch (seekMode) {
        case 0:
            if (offset < 0) return false;
            node = m_head;
            for (int i = 0; i < offset && node != nullptr; ++i) node = node->next;
            break;
        case 1:
            node = m_cur;
            // At most one of these two loops runs, depending on the sign of offset.
            for (int i = 0; i < offset && node != nullptr; ++i) node = node->next;
            for (int i = 0; i > offset && node != nullptr; --i) node = node->prev;
            break;
        case 2:
            if (offset > 0) return false;
            node = m_tail;
            for (int i = 0; i > offset && node != nullptr; --i) node = node->prev;
            break;
        default:
            // Any other mode ignores offset and keeps the cursor.
            return true;
    }
    if (node == nullptr) return false;
    m_cur = node;
    return true;
}

bool CNorvelVTBuffer::m_Add(s_NorvelVTdata* record, bool after) {
    Node* node = static_cast<Node*>(QOZMallocEx(sizeof(Node), kTag, __FUNCTION__, __LINE__));
    // Nothing is linked yet, so the list is unchanged and the caller still has to dispose of the
    // record.
    if (node == nullptr) return false;
    node->data = record;
    node->prev = nullptr;
    node->next = nullptr;
    if (m_cur == nullptr) {
        m_head = m_tail = node;
    } else if (after) {
        node->prev = m_cur;
        node->next = m_cur->next;
        if (m_cur->next != nullptr) {
            m_cur->next->prev = node;
        } else {
            m_tail = node;
        }
        // Set last, because the steps above still need the old successor.
        m_cur->next = node;
    } else {
        node->next = m_cur;
        node->prev = m_cur->prev;
        if (m_cur->prev != nullptr) {
            m_cur->prev->next = node;
        } else {
            m_head = node;
        }
        m_cur->prev = node;
    }
    // The new node becomes the cursor, so repeated inserts behind the cursor keep their order.
    m_cur = node;
    m_nCount.fetch_add(1);
    return true;
}

CNorvelVTBuffer::Node* CNorvelVTBuffer::m_FindDataWithCondition(uint32_t key, bool fromHead, int condition) {
    Node* node = fromHead ? m_head : m_tail;
    // The direction decides which match wins: for keys 5, 6, 7, condition 0 and key 5, the head
    // search gives 6 and the tail search 7.
    while (node != nullptr && !KeyMeets(node->data->sequenceNumber, key, condition)) {
        node = fromHead ? node->next : node->prev;
    }
    return node;
}

void CNorvelVTBuffer::Unlink(Node* node) {
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        m_head = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        m_tail = node->prev;
    }
    // Moves the cursor even if it stood on another node. The successor is preferred, then the
    // predecessor; removing the last node leaves null, which m_Add and m_Seek take to mean an
    // empty list.
    m_cur = node->next != nullptr ? node->next : node->prev;
    m_nCount.fetch_sub(1);
}

void CNorvelVTBuffer::FreeRecord(Node* node) {
    DisposeRecord(node->data);
    // The node came from the platform allocator in m_Add and goes back there, while the record was
    // made with new and is deleted.
    QOZMemFreeEx(node, kTag, __LINE__);
}

bool CNorvelVTBuffer::CopyOut(const Node* node, s_NorvelVTdata* out, bool deep, bool withFlags) {
    const s_NorvelVTdata* src = node->data;
    uint32_t* outValues = out->values;
    uint8_t* outBuf = out->buf;
    const uint8_t keptValid = out->isValid;
    uint32_t keptReserved[5];
    memcpy(keptReserved, out->reserved, sizeof(keptReserved));
    *out = *src;
    if (!withFlags) {
        out->isValid = keptValid;
        memcpy(out->reserved, keptReserved, sizeof(keptReserved));
    }
    if (!deep) return true;

    // A deep copy leaves the caller's pointers alone where the node has none.
    out->values = outValues;
    out->buf = outBuf;
    if (src->values != nullptr) {
        uint32_t* values = DuplicateBlock(src->values, ValueBytes(src));
        if (values == nullptr) return false;
        out->values = values;
    }
    if (src->buf != nullptr) {
        uint8_t* bytes = DuplicateBlock(src->buf, src->size);
        if (bytes == nullptr) {
            // A difference shows that the values were duplicated above; they are released and the
            // caller's pointer restored, so a failed copy leaves out with its former buffers,
            // though its other fields are already overwritten.
            if (out->values != outValues) {
                QOZMemFreeEx(out->values, kTag, __LINE__);
                out->values = outValues;
            }
            return false;
        }
        out->buf = bytes;
    }
    return true;
}
