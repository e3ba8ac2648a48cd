// Remote user: construction, the receive life cycle, the depacketiser, the
// received-stream dump and the operations the transport calls.
#include "RemoteUser.h"

#include <sched.h>

#include <cstring>
#include <ctime>

#include "EngineThread.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

// Orientation tables by display shape (0 landscape, 1 portrait) and device
// orientation 0..3.
const uint32_t kDeviceOrientTable[2][4] = {{1, 0, 3, 2}, {0, 3, 2, 1}};
// Each entry is 90 times the entry at the same place in kDeviceOrientTable, so the two tables must
// change together. For example, portrait with device orientation 1 gives 3 there and 270 degrees
// here.
const uint32_t kRotationTable[2][4] = {{90, 0, 270, 180}, {0, 270, 180, 90}};

// The packet owns its payload, and the payload goes first because its pointer lives in the packet.
// Null for either one is accepted.
void FreePayMem(RTP_PAY_MEM* packet) {
    if (packet == nullptr) return;
    if (packet->pay != nullptr) QOZMemFreeEx(packet->pay, __FILE__, __LINE__);
    QOZMemFreeEx(packet, __FILE__, __LINE__);
}

}  // namespace

CRemoteUser::CRemoteUser() { Construct(nullptr); }

// The remote user takes ownership of the decoder: the destructor deinitialises and deletes it, so
// the caller must not delete it as well.
CRemoteUser::CRemoteUser(CDecoder* decoder) { Construct(decoder); }

// Shared by both constructors. It makes the objects that last as long as the remote user, but
// starts no thread and creates no depacketiser; InitReceive does that, and by then
// m_stCodecInfo.type must name one of the codecs CreateRtpDepack knows.
void CRemoteUser::Construct(CDecoder* decoder) {
    m_Decoder = decoder != nullptr ? decoder : CDecoder::createDecoderInstance();
    std::memcpy(m_nDeviceOrientTable, kDeviceOrientTable, sizeof(m_nDeviceOrientTable));
    std::memcpy(m_nRotationTable, kRotationTable, sizeof(m_nRotationTable));
    std::memset(&m_stCodecInfo, 0, sizeof(m_stCodecInfo));
    std::memset(m_pDepackPkt, 0, sizeof(m_pDepackPkt));
    std::memset(m_VPS, 0, sizeof(m_VPS));
    std::memset(m_SPS, 0, sizeof(m_SPS));
    std::memset(m_PPS, 0, sizeof(m_PPS));
    m_pFrameBuf = static_cast<uint8_t*>(QOZMallocEx(kFrameBufSize, __FILE__, __FUNCTION__, __LINE__));
    m_hMutex = QOZCreateMutexEx(__FILE__, __LINE__);
    // The failure is only logged here, since a constructor returns nothing. StartReceive tests the
    // handle later and refuses to start without it.
    if (m_hMutex == QOZ_INVALID_HANDLE) VE_LOG(1, "[F#]Mutex creation fail..\n");
    m_recvPacketBuf = new CNorvelVTBuffer("recvPacket");
    m_DTCBuffer = new CNorvelVTBuffer("DTC");
    m_redundantBuf = new CNorvelVTBuffer("Redundant");
    m_hDTCEndEvent = QOZCreateEventEx(__FILE__, __LINE__);
}

CRemoteUser::~CRemoteUser() {
    VE_LOG(3, "~CRemoteUser In");
    // Deleting a remote user that still receives would free what its threads
    // use: stop them first.
    if (m_bReceiveStarted.load() != 0) StopReceive();
    if (m_Decoder != nullptr) {
        m_Decoder->DeInit();
        delete m_Decoder;
        m_Decoder = nullptr;
    }
    if (m_hDepack != nullptr) {
        rtp_dep_delete(m_hDepack);
        m_hDepack = nullptr;
    }
    if (m_pFrameBuf != nullptr) QOZMemFreeEx(m_pFrameBuf, __FILE__, __LINE__);
    m_pFrameBuf = nullptr;
    if (m_recvPacketBuf != nullptr) {
        delete m_recvPacketBuf;
        m_recvPacketBuf = nullptr;
    } else {
        VE_LOG(1, "Warning. m_recvPacketBuf Already Deleted.\n");
    }
    FreeHeldPackets();
    if (m_isDTCThreadEnd.load() == 0) {
        m_DTCThreadRun = 0;
        VE_LOG(1, "m_isDTCThreadEnd == false.\n");
        if (m_hDTCEndEvent != QOZ_INVALID_HANDLE) QOZWaitEventTimeoutEx(m_hDTCEndEvent, 500, __FILE__, __LINE__);
        VE_LOG(1, "m_isDTCThreadEnd wait end\n");
    } else {
        VE_LOG(1, "m_isDTCThreadEnd == true.\n");
    }
    // JoinThread returns at once for a thread that StopReceive has already joined. The end event,
    // the DTC list and the mutex are deleted only after both joins.
    JoinThread(&m_dtcThread, &m_bDTCThreadStarted);
    JoinThread(&m_reorderThread, &m_bReorderThreadStarted);
    if (m_hDTCEndEvent != QOZ_INVALID_HANDLE) QOZDeleteEvent(m_hDTCEndEvent);
    m_hDTCEndEvent = QOZ_INVALID_HANDLE;
    if (m_DTCBuffer != nullptr) {
        delete m_DTCBuffer;
        m_DTCBuffer = nullptr;
    } else {
        VE_LOG(1, "Warning. m_DTCBuffer Already Deleted.\n");
    }
    delete m_redundantBuf;
    m_redundantBuf = nullptr;
    if (m_pDumpFile != nullptr) std::fclose(m_pDumpFile);
    m_pDumpFile = nullptr;
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZDeleteMutex(m_hMutex);
    m_hMutex = QOZ_INVALID_HANDLE;
    VE_LOG(1, "RTP Session Delete SUCCESS !!!!!!!!!!! \n");
}

// ---- receive life cycle -----------------------------------------------------

int CRemoteUser::StartReceive() {
    VE_LOG(3, "Enter Remote StartReceive \n");
    // Starting needs the mutex, while stop and reset go on without one, so that tearing down still
    // works when its creation failed.
    if (m_hMutex == QOZ_INVALID_HANDLE) {
        VE_LOG(3, "failed LOCK");
        return 1;
    }
    QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    m_nMosaicCount = 0;
    if (m_bReceiveStarted.load() != 0) {
        const bool stopping = m_nReceiveChange.load() != kNoChange;
        QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
        // A stop or reset under way on another thread: not started again
        // beside it.
        if (stopping) {
            VE_LOG(1, "[F#]Reception is being stopped\n");
            return 1;
        }
        VE_LOG(1, "Already Started!\n");
        return 0;
    }
    if (!InitReceive()) {
        QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
        VE_LOG(1, "InitReceive Failed!\n");
        return 1;
    }
    // Bit 0x02 of the dump property switches on the received-stream dump. The file is opened here
    // and not in InitReceive, so a reset keeps writing to the same file.
    if ((GetDumpPropertyValue() & 0x02) != 0) InitRemoteUserDump();
    // Set only after InitReceive has succeeded. After a failed start it stays 0, and a later
    // StopReceive then finds nothing to do.
    m_bReceiveStarted = 1;
    QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    VE_LOG(3, "Exit Remote StartReceive \n");
    return 0;
}

// Called with m_hMutex held, by StartReceive and by ResetReceive. It puts the per-stream state
// back to its beginning, then creates the three packet lists and last the threads. On false no
// receive thread is left running.
bool CRemoteUser::InitReceive() {
    m_nSSRCMissmatchCnt = 0;
    m_nSSRCMissmatchTick = 0;
    m_bSSRCKnown = 0;
    {
        // The three flags fall together under the lock, so that other holders of it see either the
        // old parameter sets or none.
        std::lock_guard<std::mutex> sets(m_paramSetLock);
        m_bVPSReceived = 0;
        m_bSPSReceived = 0;
        m_bPPSReceived = 0;
    }
    m_bWaitIFrame = 1;
    m_bDecoderReady = 0;
    m_bIFrameSeen = 0;
    m_nIFrameNoSPSTick = 0;
    // A reset keeps the depacketiser and only clears it below, because FinishStop is what deletes
    // it. A changed codec type therefore takes effect after a stop and a new start, not after a
    // reset.
    if (m_hDepack == nullptr) {
        m_hDepack = CreateRtpDepack(m_stCodecInfo.type, 2000000);
        VE_LOG(3, "RTP depacketizer Initialization !! \n");
        if (m_hDepack == nullptr) {
            VE_LOG(1, "[F#]RTP depacketizer Initialization Fail !! \n");
            return false;
        }
    }
    rtp_dep_clear(m_hDepack);
    FreeHeldPackets();
    m_DTC.ResetDTC();
    // DeinitReceive destroyed the lists at the last stop or reset, so they are created anew, and
    // before the threads that work on them exist.
    m_DTCBuffer->CreateBuffer();
    m_recvPacketBuf->CreateBuffer();
    m_redundantBuf->CreateBuffer();
    m_nNotReadyCount = 0;
    m_nSkippedFrames = 0;
    m_nReorderMode = 0;
    // A thread that cannot start would leave its list filling with no reader:
    // reception then fails as a whole.
    if (CreateDTCThread() != 0 || CreateReorderThread() != 0) {
        VE_LOG(1, "[F#]receive thread creation failed\n");
        // This also copes with a half start: if the DTC thread runs but the reorder thread failed,
        // the first is joined and the second join is skipped, as its started flag is false.
        DeinitReceive();
        return false;
    }
    return true;
}

// The threads joined while reception stops may be in the client's code (a
// recording handler, a decoder event), which may call back into this remote
// user: m_hMutex is not held while they end. m_nReceiveChange marks the
// stop or reset under way, so that a second one does not run beside it.
int CRemoteUser::StopReceive() {
    VE_LOG(1, "Entry Remote StopReceive\n");
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    // Zero is also returned while another thread is still stopping or resetting, so in that case
    // the return does not mean that the receive threads have ended.
    const int change = m_nReceiveChange.load();
    if (m_bReceiveStarted.load() == 0 || change != kNoChange) {
        // A reset under way ends as a stop; the thread doing it finishes it.
        if (change == kResetting) m_nReceiveChange = kStopping;
        if (m_hMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
        VE_LOG(1, "Already stopped!\n");
        return 0;
    }
    // m_bReceiveStarted stays 1 until FinishStop. A StartReceive arriving in between therefore
    // sees a stop under way and returns 1 instead of starting new threads.
    m_nReceiveChange = kStopping;
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    DeinitReceive();
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    FinishStop();
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    VE_LOG(1, "Exit Remote StopReceive\n");
    return 0;
}

// Runs under m_hMutex and after DeinitReceive, when the receive threads are joined and no longer
// use the depacketiser or the dump file. The started flag and the change mark fall under one lock,
// so StartReceive cannot see one without the other.
void CRemoteUser::FinishStop() {
    if (m_hDepack != nullptr) rtp_dep_delete(m_hDepack);
    m_hDepack = nullptr;
    m_bReceiveStarted = 0;
    m_nReceiveChange = kNoChange;
    DeInitRemoteUserDump();
    m_nSSRCMissmatchCnt = 0;
    m_nSSRCMissmatchTick = 0;
}

// Ends both threads and releases what they work with, for a stop as well as a reset. Each run flag
// is cleared before its join, because the join has no time limit. The depacketiser, the dump file
// and m_bReceiveStarted are left alone, since a reset goes on using them.
void CRemoteUser::DeinitReceive() {
    VE_LOG(1, "before, DestroyDTCThread\n");
    m_DTCThreadRun = 0;
    m_DTCBuffer->DestroyBuffer();
    JoinThread(&m_dtcThread, &m_bDTCThreadStarted);
    DestroyReorderThread();
    m_recvPacketBuf->DestroyBuffer();
    JoinThread(&m_reorderThread, &m_bReorderThreadStarted);
    m_redundantBuf->DestroyBuffer();
    VE_LOG(1, "after, DestroyDTCThread\n");
    // The decoder is deinitialised only once both threads are joined, and the flag keeps a second
    // call from doing it again.
    if (m_bDecoderInit != 0) {
        m_Decoder->DeInit();
        m_bDecoderInit = 0;
    }
    m_bNoSleep = 0;
}

// Restarts the threads, lists and decoder of a running reception while m_bReceiveStarted stays 1.
// It returns 1 when nothing is being received, when another stop or reset is under way, when
// InitReceive fails, or when a stop overtakes it.
int CRemoteUser::ResetReceive() {
    VE_LOG(1, "Entry Remote ResetReceive\n");
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    if (m_bReceiveStarted.load() == 0 || m_nReceiveChange.load() != kNoChange) {
        if (m_hMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
        VE_LOG(1, "Already stopped!\n");
        return 1;
    }
    m_nReceiveChange = kResetting;
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    DeinitReceive();
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    bool ok = false;
    // Example: this thread is in DeinitReceive when another calls StopReceive, which changes
    // kResetting to kStopping and returns 0. The mark is found here, FinishStop runs, ok stays
    // false and the reset returns 1.
    if (m_nReceiveChange.load() == kStopping) {
        // Stopped meanwhile: the stop is finished here.
        FinishStop();
    } else {
        ok = InitReceive();
        m_nReceiveChange = kNoChange;
    }
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    if (!ok) {
        VE_LOG(1, "InitReceive Failed!\n");
        return 1;
    }
    VE_LOG(3, "Exit Remote ResetReceive \n");
    return 0;
}

// ---- threads ----------------------------------------------------------------

bool CRemoteUser::StartThread(pthread_t* thread, bool* started, void* (*body)(void*), int priority,
                              const char* name) {
    // An earlier thread behind the same handle is joined first; overwriting its handle would leave
    // it impossible to join.
    JoinThread(thread, started);
    *started = StartEngineThread(name, body, this, priority, false, thread);
    return *started;
}

// The flag makes sure that each started thread is joined exactly once, since joining a pthread
// twice is undefined.
void CRemoteUser::JoinThread(pthread_t* thread, bool* started) {
    if (!*started) return;
    pthread_join(*thread, nullptr);
    *started = false;
}

int CRemoteUser::CreateDTCThread() {
    VE_LOG(1, "CreateDTCThread\n");
    // Set before the thread starts, so that the new thread cannot read a 0 left by the last stop.
    // It is put back when the start fails.
    m_DTCThreadRun = 1;
    if (!StartThread(&m_dtcThread, &m_bDTCThreadStarted, &CRemoteUser::DTCThread, 64, "DTCThread")) {
        m_DTCThreadRun = 0;
        return 1;
    }
    return 0;
}

int CRemoteUser::CreateReorderThread() {
    m_bReorderThreadRun = 1;
    if (!StartThread(&m_reorderThread, &m_bReorderThreadStarted, &CRemoteUser::ReorderThread, 0, "ReorderThread")) {
        m_bReorderThreadRun = 0;
        return 1;
    }
    return 0;
}

// Only asks the thread to end. The join follows in DeinitReceive, after the received-packet list
// has been destroyed.
void CRemoteUser::DestroyReorderThread() {
    m_bReorderThreadRun = 0;
    VE_LOG(1, "DestroyReorderThread\n");
}

// ---- depacketiser and dump --------------------------------------------------

void* CRemoteUser::CreateRtpDepack(int codec, int bitrate) {
    RTP_DEP_PARAM_S param{};
    // The upper bounds are inclusive: 1000000 gives 500, and the 2000000 that InitReceive passes
    // gives 1000.
    param.size = bitrate <= 500000 ? 250 : bitrate <= 1000000 ? 500 : bitrate <= 1500000 ? 750 : 1000;
    RTP_DEP_CALLBACK callback = nullptr;
    // Payload kind and callback must belong to the same codec. An unknown codec returns null
    // before anything is created, which makes InitReceive fail.
    switch (codec) {
        case KMR_CODEC_H263:
            param.kind = RTP_PAY_KIND_H263;
            callback = &CRemoteUser::DepackH263;
            VE_LOG(3, "case KMR_CODEC_H263, rtp_dep_create() entry\n");
            break;
        case KMR_CODEC_H263PLUS:
            param.kind = RTP_PAY_KIND_H263PLUS;
            callback = &CRemoteUser::DepackH263PLUS;
            VE_LOG(3, "case KMR_CODEC_H263PLUS, rtp_dep_create() entry\n");
            break;
        case KMR_CODEC_H264:
            param.kind = RTP_PAY_KIND_H264;
            callback = &CRemoteUser::DepackH264;
            VE_LOG(3, "case KMR_CODEC_H264, rtp_dep_create() entry\n");
            break;
        case KMR_CODEC_H265:
            param.kind = RTP_PAY_KIND_H265;
            callback = &CRemoteUser::DepackH265;
            VE_LOG(3, "case KMR_CODEC_H265, rtp_dep_create() entry\n");
            break;
        default:
            return nullptr;
    }
    // The callbacks are static, so the object is handed over as their context. The handle must not
    // outlive it, which is why the destructor deletes a handle that is still there.
    void* handle = rtp_dep_create(&param, callback, this);
    if (handle == nullptr) VE_LOG(1, "[F#]RTP depacketizer Initialization Fail !! \n");
    return handle;
}

void CRemoteUser::Reset_depacketizer() {
    if (m_hDepack != nullptr) rtp_dep_clear(m_hDepack);
}

void CRemoteUser::InitRemoteUserDump() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Closes a dump still open from before, whose handle would otherwise be lost when m_pDumpFile
    // is overwritten.
    DeInitRemoteUserDump();
    char dir[64] = {0};
    MakeDynamicDumpDirectory(dir, sizeof(dir));
    const char* ext = "h264";
    if (m_stCodecInfo.type == KMR_CODEC_H263 || m_stCodecInfo.type == KMR_CODEC_H263PLUS) ext = "h263";
    if (m_stCodecInfo.type == KMR_CODEC_H265) ext = "h265";
    char name[160];
    // No separator is put between directory and time, so dir has to end with its own. At 14:30:05
    // an H.264 stream gives 143005_RemoteData.h264 in that directory.
    std::snprintf(name, sizeof(name), "%s%02d%02d%02d_RemoteData.%s", dir, local.tm_hour, local.tm_min, local.tm_sec,
                  ext);
    m_pDumpFile = QOZFileOpen(name, "wb+");
    // Reception goes on without a dump; the null pointer is what the closing code tests.
    if (m_pDumpFile == nullptr) VE_LOG(1, "RemoteUser file open failed");
}

void CRemoteUser::DeInitRemoteUserDump() {
    if (m_pDumpFile != nullptr) std::fclose(m_pDumpFile);
    m_pDumpFile = nullptr;
}

// ---- switches and wiring ----------------------------------------------------

int CRemoteUser::EnableRecording(RecordingDataCallback callback) {
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    // The callback and both flags change under one lock. Clearing m_bRecordFromIFrame makes each
    // enabling begin afresh, even when recording was already on.
    m_pfnRecording = callback;
    m_bRecording = 1;
    m_bRecordFromIFrame = 0;
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    return 0;
}

int CRemoteUser::DisableRecording() {
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    m_pfnRecording = nullptr;
    m_bRecording = 0;
    m_bRecordFromIFrame = 0;
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    return 0;
}

int CRemoteUser::EnableRetransmission(bool on) {
    m_bRetransmission = on ? 1 : 0;
    return 0;
}

// InitReceive clears m_bSSRCKnown, so an SSRC set before a start or reset no longer counts as
// known afterwards and has to be set again.
int CRemoteUser::SetSSRC(uint32_t ssrc) {
    m_nSSRC = ssrc;
    m_bSSRCKnown = 1;
    return 0;
}

int CRemoteUser::SetUserChannel(uint32_t channel) {
    m_nChannel = channel;
    return 0;
}

int CRemoteUser::SetUserIndex(uint32_t index) {
    m_nUserIndex = index;
    return 0;
}

int CRemoteUser::SetTransportManagerHandler(KMRRemoteTransport* transport) {
    // The transport is not owned: the destructor leaves it alone, and null detaches it.
    m_pTransportManager = transport;
    return 0;
}

// Returns 1 and leaves out untouched when no transport is set. With a null out it merely tells
// whether there is one.
int CRemoteUser::GetTransportManagerHandler(KMRRemoteTransport** out) const {
    KMRRemoteTransport* transport = m_pTransportManager.load();
    if (transport == nullptr) return 1;
    if (out != nullptr) *out = transport;
    return 0;
}

void CRemoteUser::GetLastPlayedTime(uint32_t* ts, unsigned long* ms) const {
    if (ts != nullptr) *ts = m_nLastPlayedTS.load();
    if (ms != nullptr) *ms = static_cast<unsigned long>(m_nLastPlayedTime.load());
}

// ---- transport operations ---------------------------------------------------

void CRemoteUser::ClearSSRCMismatch() {
    m_nSSRCMissmatchCnt = 0;
    m_nSSRCMissmatchTick = 0;
}

// Counts a mismatch and keeps the time of the first one since the last clearing. Calls at 5000 and
// 5200 ms return 1 and 2, and the tick stays 5000, because the exchange succeeds only while it is
// 0.
uint32_t CRemoteUser::AddSSRCMismatch(uint64_t nowMs) {
    const uint32_t count = m_nSSRCMissmatchCnt.fetch_add(1) + 1;
    uint64_t none = 0;
    m_nSSRCMissmatchTick.compare_exchange_strong(none, nowMs);
    return count;
}

// Only 0 becomes 1. Flags that are already set, say 2, stay as they are, and the test and the
// write are one atomic step.
void CRemoteUser::SetFreezeIfIdle() {
    uint32_t idle = 0;
    m_nFreezeFlags.compare_exchange_strong(idle, 1);
}

// On success the remote user owns the packet and returns the new count, 1 for the first. When the
// table is full it returns -1 and the packet still belongs to the caller.
int CRemoteUser::HoldDepackPacket(RTP_PAY_MEM* packet) {
    if (m_nDepackPktCount >= kMaxDepackPackets) return -1;
    m_pDepackPkt[m_nDepackPktCount++] = packet;
    return m_nDepackPktCount;
}

void CRemoteUser::ReleaseDepackPackets() { FreeHeldPackets(); }

// Frees the packets with their payloads and sets the count to 0, so a repeated call does nothing.
// InitReceive uses it to keep packets of an earlier reception out of the new one.
void CRemoteUser::FreeHeldPackets() {
    for (int i = 0; i < m_nDepackPktCount; ++i) {
        FreePayMem(m_pDepackPkt[i]);
        m_pDepackPkt[i] = nullptr;
    }
    m_nDepackPktCount = 0;
}

// The size is kept twice: in the codec record and in the two members that GetRecvResolution reads.
// Both must be written together or they drift apart.
void CRemoteUser::SetRecvSize(int width, int height) {
    m_stCodecInfo.imgWidth = width;
    m_stCodecInfo.imgHeight = height;
    m_nRecvWidth = width;
    m_nRecvHeight = height;
}

void CRemoteUser::GetRecvResolution(int& w, int& h) const {
    w = m_nRecvWidth.load();
    h = m_nRecvHeight.load();
}

// Either pointer may be null when only one dimension is wanted.
void CRemoteUser::GetRecvResolution(int* w, int* h) const {
    if (w != nullptr) *w = m_nRecvWidth.load();
    if (h != nullptr) *h = m_nRecvHeight.load();
}

void CRemoteUser::ArmFarFrameEvent() {
    if (m_Decoder != nullptr) m_Decoder->SetSendFarFrameEvent(true);
}
