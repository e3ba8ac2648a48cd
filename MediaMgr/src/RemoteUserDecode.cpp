// Decode loop: the display-timing thread takes the oldest whole frame from
// "DTC", applies the freeze, I-frame search and overflow rules, times it
// with the display-timing control and hands it to the decoder (and to the
// recording callback).
#include <cstring>

#include "RemoteUser.h"
#include "ClientCall.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

// Wall-clock milliseconds. The seconds are widened before the multiplication so that it cannot
// overflow 32 bits: 5 s and 250000 us give 5250.
uint64_t TimeOfDayMs() {
    QOZTimeVal tv{};
    QOZGetTimeOfDay(&tv);
    return static_cast<uint64_t>(tv.tv_sec) * 1000 + static_cast<uint64_t>(tv.tv_usec) / 1000;
}

}  // namespace

// Judges a frame by its first NAL unit, or by the kind set at assembly for H.263. It returns false
// only for an unknown codec, and then leaves iframe untouched. sliceOk is only ever cleared here,
// so callers must start it at true.
bool IsIntraFrame(int codec, const uint8_t* data, uint32_t size, uint32_t kind, bool& iframe, bool& sliceOk) {
    if (codec == KMR_CODEC_H263 || codec == KMR_CODEC_H263PLUS) {
        iframe = kind == 1;
        return true;
    }
    if (codec != KMR_CODEC_H264 && codec != KMR_CODEC_H265) return false;
    // The first NAL unit's header follows a 3- or 4-byte start code; a frame
    // too short to hold one is no I-frame.
    int header = -1;
    // The size tests guarantee that the header byte exists: 00 00 01 puts it at index 3, 00 00 00
    // 01 at index 4.
    if (data != nullptr && size >= 4 && data[2] == 1) header = 3;
    else if (data != nullptr && size >= 5 && data[3] == 1) header = 4;
    iframe = false;
    if (header < 0) return true;
    const uint8_t h = data[header];
    if (codec == KMR_CODEC_H265) {
        // The H.265 NAL type sits in bits 1 to 6, so 0x40 is type 32, a VPS. A frame that opens
        // with an SPS (0x42) is not counted as an I-frame.
        iframe = (h & 0x7e) == 0x40;
        return true;
    }
    // Type 7 is an SPS: 0x67 matches, while a bare IDR slice, 0x65, gives 5 and does not. Key
    // pictures are therefore recognised by the parameter sets in front of them.
    iframe = (h & 0x1f) == 7;
    // In a non-IDR slice the first payload bit is 1 exactly when first_mb_in_slice is 0. So 41 9A
    // starts a picture, while 41 1A starts partway through one and is rejected.
    if ((h & 0x1f) == 1 && static_cast<uint32_t>(header) + 1 < size && (data[header + 1] & 0x80) == 0) {
        sliceOk = false;
        VE_LOG(3, "first_mb_in_slice is not 0!!!");
    }
    return true;
}

void* CRemoteUser::DTCThread(void* arg) {
    static_cast<CRemoteUser*>(arg)->RunDTC();
    return nullptr;
}

// Runs passes until m_DTCThreadRun is cleared. The end flag is set before the event, so a thread
// woken by the event already finds it at 1, and no member is touched after the event is signalled.
void CRemoteUser::RunDTC() {
    VE_LOG(1, "DTCThread Starts\n");
    m_isDTCThreadEnd = 0;
    m_DTCBuffer->IncWaitCount();
    while (m_DTCThreadRun.load() != 0) {
        // A result of 1 covers a handled frame and an empty wait; 0 covers a failed lock, a
        // rejected frame, a stopped buffer or a stop request.
        if (DecodeVideo() == 1) {
            QOZSleep(5);
        } else {
            VE_LOG(3, "Remote User Stopped\n");
            QOZSleep(1);
        }
    }
    m_DTCBuffer->DecWaitCount();
    VE_LOG(1, "DTCThread Ends\n");
    m_isDTCThreadEnd = 1;
    if (m_hDTCEndEvent != QOZ_INVALID_HANDLE) QOZSetEvent(m_hDTCEndEvent);
}

int CRemoteUser::DecodeVideo() {
    // The short timeout lets the thread give up this pass and check its run flag again while
    // another thread holds the mutex.
    if (m_hMutex == QOZ_INVALID_HANDLE || QOZLockMutexTimeoutEx(m_hMutex, 1, __FILE__, __LINE__) != 0) {
        VE_LOG(3, "cannot lock");
        return 0;
    }
    PendingRecording recording;
    const int result = DecodeVideoLocked(&recording);
    QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    // Called after the unlock, so a client callback that leads back into a method taking m_hMutex
    // does not run while this pass holds it.
    if (recording.callback != nullptr) DeliverRecording(recording);
    return result;
}

void CRemoteUser::DeliverRecording(PendingRecording& recording) {
    // Only this thread takes the head of "DTC", and destroying the list
    // waits for this thread to leave its loop: the frame is still there. A
    // recording stopped since the pass gets nothing more.
    if (m_bRecording.load() != 0) {
        CClientCallScope clientCall;
        recording.callback(m_pEventUser, static_cast<int>(m_nChannel), static_cast<unsigned int>(QOZGetTickCount()),
                           recording.frame.size, recording.frame.buf);
    }
    // Deleted even when recording has stopped; otherwise the same frame would still be at the head
    // and be decoded again in the next pass.
    m_DTCBuffer->DeleteData(&recording.frame, 0, 0);
}

// Must be entered with m_hMutex held and m_Decoder set. The mutex is free during DeInit, so other
// threads may change state meanwhile, and callers have to test it again afterwards. Clearing the
// flag first shows them a decoder that is not initialised.
void CRemoteUser::DeInitDecoderUnlocked() {
    m_bDecoderInit = 0;
    QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    m_Decoder->DeInit();
    QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
}

// Init reads m_stCodecInfo, so a new size must be stored before this call. If Init fails,
// m_bDecoderInit stays 0 and the next decode pass tries again.
void CRemoteUser::ReinitDecoder() {
    if (m_bDecoderInit) DeInitDecoderUnlocked();
    const int r = m_Decoder->Init(&m_stCodecInfo, nullptr, 10);
    if (r == 0) {
        m_DTC.ResetDTC();
        m_bDecoderInit = 1;
    } else {
        VE_LOG(1, "[A#] VDBF : Decoder init returned error : %d \n", r);
    }
}

// Position of the newest I-frame among positions newest down to oldest, -1
// when none.
int CRemoteUser::FindIFrameFromTail(int newest, int oldest) {
    // The k >= 0 test matters because a caller's oldest position can be negative when few frames
    // are buffered. Entries that cannot be read are passed over.
    for (int k = newest; k >= oldest && k >= 0; --k) {
        s_NorvelVTdata f;
        if (m_DTCBuffer->ReadData(&f, false, 0, k, 0) != 1) continue;
        bool iframe = false;
        bool sliceOk = true;
        if (IsIntraFrame(m_stCodecInfo.type, f.buf, f.size, f.kind, iframe, sliceOk) && iframe) return k;
    }
    return -1;
}

// Cuts an overfull buffer down to the newest I-frame among its last four frames, or to the newest
// frame when there is none.
void CRemoteUser::TrimDTCBuffer() {
    const int n = m_DTCBuffer->Size();
    VE_LOG(1, "Clear DTC buf, freeze=%d, bufSize=%d \n", m_nFreezeFlags.load(), n);
    int k = FindIFrameFromTail(n - 1, n - 4);
    if (k >= 0) {
        VE_LOG(1, "I-frame is found, i=%d \n", k);
    } else {
        k = n;
    }
    // Leaves one frame ahead of position k. With n = 20 and an I-frame at 18, 17 frames go and the
    // I-frame moves to position 1; with none found, k is 20 and 19 go.
    for (int i = 0; i < k - 1; ++i) m_DTCBuffer->DeleteData(nullptr, 0, 0);
    m_DTC.ResetDTC();
    // The dropped frames may be references for those that follow, so a timed freeze starts. The
    // atomic OR keeps a bit 2 that is already set.
    m_nFreezeFlags.fetch_or(1);
}

void CRemoteUser::SearchIFrameInDTC() {
    const int n = m_DTCBuffer->Size();
    VE_LOG(3, "Search I-Frame in DTC buf, freeze=%d, bufSize=%d \n", m_nFreezeFlags.load(), n);
    // Position 0 is left out because the head is read next anyway. When nothing is found the
    // buffer stays as it is.
    const int k = FindIFrameFromTail(n - 1, 1);
    if (k < 0) return;
    VE_LOG(1, "I-Frame is found, i=%d \n", k);
    for (int i = 0; i < k - 1; ++i) m_DTCBuffer->DeleteData(nullptr, 0, 0);
}

// The order of the tests decides: retransmission gives mode 3 a wait of 1000 instead of 200, but
// does not alter modes 9, 16, 17, 54 or 262. A result of 0 means a timed freeze hides nothing.
uint32_t CRemoteUser::FreezeWaitTime() {
    const int mode = getOperatorMode();
    KMRRemoteTransport* transport = m_pTransportManager.load();
    if (mode == 2 && transport != nullptr && transport->GetRTT() > 16384) return 0;
    if (mode == 9 || mode == 16 || mode == 17 || mode == 262) return 3000;
    if (mode == 54) return 500;
    if (m_bRetransmission.load() != 0) return 1000;
    if (mode == 3) return 200;
    return 500;
}

// Needs m_hMutex held and a decoder present. Either re-initialisation path can release the mutex
// for a while, so the caller checks the run flag again after it returns.
void CRemoteUser::HandleIFrame(s_NorvelVTdata& frame) {
    VE_LOG(1, "Intra frame has come \n");
    m_bIFrameSeen = 1;
    int width = 0;
    int height = 0;
    if (m_stCodecInfo.type == KMR_CODEC_H263) {
        GetH263Resolution(frame.buf, frame.size, width, height);
        // A forbidden source format carries no size: it never re-initialises.
        if ((width != m_stCodecInfo.imgWidth || height != m_stCodecInfo.imgHeight) && width != 0 && height != 0) {
            VE_LOG(1, "[A#]: New Width %d Height %d , Previous Width %d height %d", width, height,
                   m_stCodecInfo.imgWidth, m_stCodecInfo.imgHeight);
            SetRecvSize(width, height);
            ReinitDecoder();
        }
    } else {
        bool lowLatency = false;
        m_Decoder->GetResolution(reinterpret_cast<char*>(frame.buf), frame.size, &width, &height, lowLatency);
        // The decoder is shut down before the low-latency switch and started after it. The first
        // step clears m_bDecoderInit, so ReinitDecoder does not shut it down twice.
        if (!m_Decoder->GetLowLatencyStatus() && lowLatency) {
            if (m_bDecoderInit) DeInitDecoderUnlocked();
            m_Decoder->SetLowLatencyRequired(true);
            ReinitDecoder();
        }
    }
    if (width != 0 && height != 0) SetRecvSize(width, height);
    // Recording begins at an I-frame, so its first frame does not depend on earlier ones.
    if (m_bRecording.load() != 0) m_bRecordFromIFrame = 1;
}

// Handles at most one frame per call with m_hMutex held. Once a frame is read, each way out either
// deletes it from "DTC" or leaves it to DeliverRecording through the recording argument.
int CRemoteUser::DecodeVideoLocked(PendingRecording* recording) {
    bool sliceOk = true;
    bool iframe = false;
    // A failed Init does not end the pass: frames are still timed and removed, and Init is tried
    // again next time.
    if (!m_bDecoderInit && m_Decoder != nullptr) {
        VE_LOG(1, "Calling decoder init in Start Recv,  width = %d, height = %d  \n", m_stCodecInfo.imgWidth,
               m_stCodecInfo.imgHeight);
        const int r = m_Decoder->Init(&m_stCodecInfo, nullptr, 10);
        if (r == 0) {
            m_DTC.ResetDTC();
            m_bDecoderInit = 1;
        } else if (r == 1) {
            VE_LOG(1, "[A#] VDBF : Decoder init returned error \n");
        }
    }
    if (m_DTCBuffer->Size() == 0) {
        // The mutex stays held during this wait, so a codec change can be delayed by it.
        const int w = m_DTCBuffer->WaitForNextData(1, 10);
        if (w == SBUF_NOT_RUNNING) {
            VE_LOG(1, "[F#] Buf not Running\n");
            return 0;
        }
        if (w == SBUF_WAIT_TIME_OUT) return 1;
        if (m_DTCBuffer->Size() == 0) {
            VE_LOG(1, "buffer size 0 OK\n");
            return 1;
        }
    }
    const int n = m_DTCBuffer->Size();
    if (n > m_nMaxDTCFrames) {
        TrimDTCBuffer();
    } else if (m_nFreezeFlags.load() != 0 && n >= 6) {
        SearchIFrameInDTC();
    }
    s_NorvelVTdata frame;
    // Reads the head without removing it, so frame.buf stays usable until DeleteData is called.
    const int rr = m_DTCBuffer->ReadData(&frame, false, 0, 0, 0);
    if (rr == SBUF_NOT_RUNNING) {
        VE_LOG(1, "[F#]Error Buf not Running\n");
        return 0;
    }
    if (rr != 1) {
        VE_LOG(1, "buffer size 0 OK\n");
        return 1;
    }
    const bool known = IsIntraFrame(m_stCodecInfo.type, frame.buf, frame.size, frame.kind, iframe, sliceOk);
    const int buffered = m_DTCBuffer->Size();
    m_nCVO = frame.cvo;
    if (!known || !sliceOk) {
        VE_LOG(1, "error in slice\n");
        m_DTCBuffer->DeleteData(&frame, 0, 0);
        return 0;
    }
    uint32_t state = KMR_RENDER_NORMAL;
    const uint32_t freeze = m_nFreezeFlags.load();
    if (freeze != 0) {
        const uint64_t now = QOZGetTickCount();
        // Zero means that no freeze is being timed; the first frame of a freeze sets the start.
        if (m_nFreezeStartTick == 0) m_nFreezeStartTick = now;
        if (iframe) {
            VE_LOG(1, "I Frame In\n");
            m_nFreezeFlags = 0;
            m_nFreezeStartTick = 0;
            ClearIFrameRequest();
        } else {
            RequestIFrame();
            const uint32_t wait = FreezeWaitTime();
            const long elapsed = static_cast<long>(now - m_nFreezeStartTick);
            // Bit 2 hides frames marked invalid for as long as it is set; bit 1 hides everything
            // until the wait is over. With only bit 1 and a wait of 500, a frame at 300 is frozen
            // and one at 600 is shown. The flags themselves last until an I-frame comes.
            if (((freeze & 2) != 0 && frame.isValid == 0) || ((freeze & 1) != 0 && elapsed < static_cast<long>(wait))) {
                state = KMR_RENDER_FREEZING;
                VE_LOG(3, "Now Freezing, elapsed time  = %ld\n", elapsed);
            } else {
                state = KMR_RENDER_FREEZE_SHOWN;
                VE_LOG(3, "FRC skip, elapsed time  = %ld\n", elapsed);
            }
            VE_LOG(3, "Mosaic Image is playing, Not I Frame. elapsed time = %ld, waitTime = %d\n", elapsed, wait);
            m_nMosaicCount.fetch_add(1);
        }
    }
    _DTCInfo info{};
    info.sequenceNumber = frame.sequenceNumber;
    info.timeStamp = frame.timeStamp;
    info.bufferedFrames = static_cast<uint32_t>(buffered);
    info.skippedFrames = m_nSkippedFrames.load();
    info.arrivalTick = frame.tickCount;
    info.noSleep = m_bNoSleep;
    const uint64_t playTime = m_DTC.DoDTC(info);
    // Frames at most 20 apart are marked: after 1000, 1015 is close and 1033 is not. The
    // subtraction is unsigned, so a play time before the last one wraps to a huge value and is not
    // marked.
    if (playTime - m_nLastPlayTick <= 20) {
        VE_LOG(3, "FRC skip, expected interval  = %ld\n", static_cast<long>(playTime - m_nLastPlayTick));
        state |= KMR_RENDER_CLOSE_TIMING;
    }
    m_nSkippedFrames = 0;
    m_nLastPlayTick = playTime;
    m_nLastPlayedTS = frame.timeStamp;
    m_nLastPlayedTime = TimeOfDayMs();
    // Checked before HandleIFrame, which uses m_Decoder without a test of its own.
    if (m_DTCThreadRun.load() == 0 || m_Decoder == nullptr) {
        VE_LOG(1, "m_DTCThreadRun(%d) decoder(%p) first_mb_in_slice = %d\n", m_DTCThreadRun.load(),
               static_cast<void*>(m_Decoder), sliceOk ? 1 : 0);
        m_DTCBuffer->DeleteData(&frame, 0, 0);
        return 0;
    }
    if (iframe) HandleIFrame(frame);
    if (m_DTCThreadRun.load() == 0) {
        // Stopped while the decoder was re-initialised without the lock.
        m_DTCBuffer->DeleteData(&frame, 0, 0);
        return 0;
    }
    // Frames that arrive before the first I-frame, or while the decoder is not initialised, are
    // not decoded but still leave the buffer.
    if (m_bDecoderInit && m_bIFrameSeen) {
        _stFrameInfo fi{};
        fi.data = frame.buf;
        fi.playTime = static_cast<int64_t>(playTime);
        fi.size = frame.size;
        fi.cvo = m_nCVO.load();
        fi.renderState = state;
        m_Decoder->DecodeNAL(fi);
    }
    if (m_bRecording.load() != 0 && m_pfnRecording != nullptr && m_bRecordFromIFrame) {
        // Recorded after the pass, then deleted.
        recording->callback = m_pfnRecording;
        // Copies the record but not the picture bytes, so the entry must stay in "DTC" until the
        // callback has run.
        recording->frame = frame;
        return 1;
    }
    m_DTCBuffer->DeleteData(&frame, 0, 0);
    return 1;
}
