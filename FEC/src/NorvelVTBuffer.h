// The packet list: a named, locked, doubly linked list of packet or frame
// records with a cursor, through which the receive threads of a channel hand
// packets and frames to each other and the transport keeps its send history.
//
// Keys are 16-bit RTP sequence numbers held in 32-bit words, so they are
// ordered wrap-aware: 0 follows 65535. The list has no capacity limit; its
// users bound it themselves.
//
// Stopping a reader: a thread that blocks in a list counts itself in once
// (IncWaitCount) before its first blocking call and out once (DecWaitCount)
// as its last touch of the list. DestroyBuffer wakes every blocked reader and
// returns only after the counted readers have left and no blocking call is
// still inside the list, so the caller knows that no reader touches the list
// or what it held any more.
#ifndef VE_FEC_NORVELVTBUFFER_H
#define VE_FEC_NORVELVTBUFFER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "qoz/qoz.h"

// Results of the list operations besides 1 (done, found) and 0 (not found,
// empty, seek failed).
enum {
    SBUF_NOT_RUNNING = 2,
    SBUF_WAIT_TIME_OUT = 3,
};

// One packet or frame. The record frees nothing itself: its buffers belong to
// the list that holds it, or to whoever made it. Both buffers come from the
// platform allocator.
struct s_NorvelVTdata {
    s_NorvelVTdata();
    virtual ~s_NorvelVTdata();

    uint32_t sequenceNumber;  // the key: RTP sequence number
    uint32_t ssrc;
    uint32_t payloadType;
    uint32_t size;            // bytes in buf
    uint32_t timeStamp;       // RTP time stamp (90 kHz)
    uint64_t tickCount;       // tick (ms) of arrival, or of sending in the send history
    uint32_t valueCount;      // entries in values
    uint32_t* values;
    void* context;            // the transport that received the packet
    uint8_t* buf;
    uint32_t reserved[5];
    uint8_t isValid;          // 1 unless frame assembly invalidated the frame
    uint8_t cvo;              // CVO orientation byte
    uint32_t kind;            // H.263 frame type in "DTC", important flag in the send history
};

class CNorvelVTBuffer {
public:
    // At most 15 characters of name are kept; null leaves it empty.
    explicit CNorvelVTBuffer(const char* name);
    virtual ~CNorvelVTBuffer();

    // Idle (0) -> running (2); the contents are untouched. Returns 1.
    int CreateBuffer();
    // Stops a running list: wakes and waits for its readers, then frees every
    // record with its buffers. 1 when it stopped a running list, else 2.
    int DestroyBuffer();

    // Inserts a deep copy of record; the caller keeps record and its buffers.
    int WriteData(s_NorvelVTdata* record, bool sorted);
    // Inserts record itself (made with new). The list owns it and its buffers
    // from this call on, also when it refuses it. Unsorted: position 0 puts
    // it behind the head, 2 at the tail, any other behind the cursor.
    int MoveData(s_NorvelVTdata* record, int position, bool sorted);
    // Copies the record at (offset, seekMode) into out, waiting up to
    // timeout ms (QOZ_WAIT_FOREVER: no limit) while the list is empty. A
    // shallow copy (deep false) shares the node's buffers.
    int ReadData(s_NorvelVTdata* out, bool deep, unsigned int timeout, int offset, int seekMode);
    // Copies the first record whose key meets condition (0 greater, 1 equal,
    // 2 less, 3 less or equal, 4 greater or equal), searching from the head
    // or the tail; waits once up to timeout ms when none does.
    int FindData(s_NorvelVTdata* out, int key, bool deep, unsigned int timeout, bool fromHead,
                 int condition);
    // Copies every field but reserved, isValid and the buffers; the buffers
    // are copied on request. 1 when a buffer was copied, else 0.
    int CopyData(s_NorvelVTdata* destination, s_NorvelVTdata* source, bool copyBuf,
                 bool copyValues);
    // Frees the record's buffers on request. 1 when anything was freed.
    int FreeData(s_NorvelVTdata* record, bool freeBuf, bool freeValues);
    // Removes the node at (offset, seekMode) and frees its buffers. record is
    // null or a copy read from that node: pointers it shares with the node
    // are cleared; buffers of its own stay the caller's.
    int DeleteData(s_NorvelVTdata* record, int offset, int seekMode);
    // Removes every record whose key meets condition. 1, or 0 when empty.
    int DeleteDataWithCondition(int key, int condition);
    // Waits for count wake-ups of up to timeout ms each. 1, 2 or 3.
    int WaitForNextData(int count, unsigned int timeout);

    int Size() const { return m_nCount.load(); }
    // The record under the cursor, or null. Valid only while nothing else
    // changes the list.
    s_NorvelVTdata* Data();
    int GetBufferStatus() const { return m_nStatus.load(); }
    // Both return the value the count had before.
    int IncWaitCount();
    int DecWaitCount();

private:
    struct Node {
        Node* prev;
        Node* next;
        s_NorvelVTdata* data;
    };
    enum { STATUS_IDLE = 0, STATUS_RUNNING = 2, STATUS_DESTROYING = 3 };

    class Lock;
    class BlockingCall;

    CNorvelVTBuffer(const CNorvelVTBuffer&) = delete;
    CNorvelVTBuffer& operator=(const CNorvelVTBuffer&) = delete;

    bool IsRunning() const { return m_nStatus.load() == STATUS_RUNNING; }
    // The lock is held by the caller of every helper below.
    bool m_Seek(int offset, int seekMode);
    // Links a node for record behind (after) or in front of the cursor.
    bool m_Add(s_NorvelVTdata* record, bool after);
    Node* m_FindDataWithCondition(uint32_t key, bool fromHead, int condition);
    void DeleteNode(int offset, int seekMode);
    void Unlink(Node* node);
    void FreeRecord(Node* node);
    // Copies node's record into out; false when a deep buffer could not be
    // allocated.
    bool CopyOut(const Node* node, s_NorvelVTdata* out, bool deep, bool withFlags);
    // Waits on the wake-up event; a reader woken while the list stops passes
    // the wake-up on, so one signal reaches every blocked reader.
    int WaitEvent(unsigned int timeout);
    void LeaveCall();

    Node* m_head;
    Node* m_tail;
    Node* m_cur;  // null exactly when the list is empty
    std::atomic<int> m_nCount;
    QOZHANDLE m_hMutex;  // guards head, tail, cursor, the nodes and the records
    QOZHANDLE m_hEvent;
    std::atomic<int> m_nStatus;
    std::atomic<int> m_nWaitCount;    // readers counted in by the hand-shake
    std::atomic<int> m_nActiveCalls;  // blocking calls inside the list
    // Guards nothing but the hand-shake: a leaving reader decrements and
    // notifies under it, so the destroyer wakes only after that reader is
    // done with the object.
    std::mutex m_leaveMutex;
    std::condition_variable m_leaveCv;
    char m_szName[16];
};

#endif  // VE_FEC_NORVELVTBUFFER_H
