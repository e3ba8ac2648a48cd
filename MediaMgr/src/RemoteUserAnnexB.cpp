// H.264 and H.265 frame assembly: the depacketiser's pieces of one frame
// become one Annex-B access unit in the frame buffer, with stored parameter
// sets put in front of key pictures that came without them, and the unit is
// filed at the tail of "DTC".
#include <cstring>

#include "RemoteUser.h"
#include "qoz/QozLog.h"

namespace {

// AppendStartCode writes this four-byte form in front of each NAL unit it opens, even where the
// input used three bytes. FirstNalType relies on that: it looks for the NAL header right behind
// these four bytes.
const uint8_t kStartCode[4] = {0, 0, 0, 1};

// The pieces of a frame record, checked once: a null array yields none.
struct Pieces {
    // f itself is read without a check, so it must not be null; EntryChecks has ruled that out
    // before assembly starts. Size, Data and NewNal do not check i, which must stay below count.
    explicit Pieces(const RTP_DEP_FRAME_S* f)
        : count(f->pieceSizes != nullptr && f->pieceData != nullptr && f->pieceCount > 0 ? f->pieceCount : 0),
          frame(f) {}
    // A piece without data reports size 0, so the walk passes it by and AppendBytes returns before
    // it looks at the pointer.
    int Size(int i) const { return frame->pieceData[i] != nullptr ? frame->pieceSizes[i] : 0; }
    const uint8_t* Data(int i) const { return frame->pieceData[i]; }
    // Without a newNal array each piece counts as a continuation, and no start code goes between
    // the pieces.
    bool NewNal(int i) const { return frame->newNal != nullptr && frame->newNal[i] == 1; }
    int count;
    const RTP_DEP_FRAME_S* frame;
};

// Common entry checks; true when the frame may be assembled.
bool EntryChecks(CRemoteUser* user, bool hasBuffer, RTP_DEP_NOTIFY_REASON_E reason, const RTP_DEP_FRAME_S* frame,
                 const char* nullText) {
    // hasBuffer comes from the caller because the frame buffer is a private member of the remote
    // user.
    if (user == nullptr || !hasBuffer || frame == nullptr) {
        VE_LOG(1, "%s", nullText);
        return false;
    }
    if (reason != RTP_DEP_NOTIFY_FRAME) {
        VE_LOG(1, "RTP depacketize not possible due to reason : %d", static_cast<int>(reason));
        return false;
    }
    return true;
}

}  // namespace

// Searches from pos and returns the start code's length, with pos on its first zero byte; without
// one it returns 0 with pos at length. For the bytes 65 88 00 00 00 01 41 and pos 0 it returns 4
// and sets pos to 2. Stopping at length - 4 keeps the read of data[p + 3] inside the data.
int CRemoteUser::ParsePacketForAnnexBHeader(const unsigned char* data, int length, int& pos) {
    for (int p = pos < 0 ? 0 : pos; data != nullptr && p <= length - 4; ++p) {
        if (data[p] != 0 || data[p + 1] != 0) continue;
        if (data[p + 2] == 1) {
            pos = p;
            return 3;
        }
        if (data[p + 2] == 0 && data[p + 3] == 1) {
            pos = p;
            return 4;
        }
    }
    pos = length;
    return 0;
}

bool CRemoteUser::AppendStartCode() {
    // The limit leaves room for exactly four bytes: at length 255996 the code still fits and fills
    // the buffer to 256000, at 255997 it is refused.
    if (m_nFrameLen >= kFrameBufSize - 3) {
        VE_LOG(1, "[CPY2ESBUF] skip copy");
        return false;
    }
    std::memcpy(m_pFrameBuf + m_nFrameLen, kStartCode, sizeof(kStartCode));
    m_nFrameLen += sizeof(kStartCode);
    return true;
}

bool CRemoteUser::AppendBytes(const uint8_t* data, int len) {
    if (len <= 0) return true;
    // The sum is made in 64 bits, so a large len cannot wrap round and pass the test. Data is
    // copied whole or not at all.
    if (data == nullptr || m_nFrameLen + static_cast<uint64_t>(len) > kFrameBufSize) {
        VE_LOG(1, "[CPY2ESBUF] skip copy");
        return false;
    }
    QOZMemcpy(m_pFrameBuf + m_nFrameLen, data, static_cast<size_t>(len));
    m_nFrameLen += static_cast<uint32_t>(len);
    return true;
}

// A set too long for its store leaves the previous one (and its length)
// in place, so later copies never read past the store.
void CRemoteUser::StoreParamSet(uint8_t* store, int& storeLen, const uint8_t* data, int len, const char* what) {
    // The longest set kept is 99 bytes; one of 100 is already refused.
    if (len < 0 || len >= kParamSetStore) {
        VE_LOG(3, "%s skip: size=%d \n", what, len);
        return;
    }
    std::memcpy(store, data, static_cast<size_t>(len));
    storeLen = len;
}

void CRemoteUser::AppendParamSet(uint8_t* store, int& storeLen, const uint8_t* nal, int len, const char* what) {
    // The set is stored without its start code, so whoever puts it in front of a later picture
    // must write one first. A set that its store refuses still goes into the current frame.
    AppendStartCode();
    AppendBytes(nal, len);
    StoreParamSet(store, storeLen, nal, len, what);
}

void CRemoteUser::AppendSlice(const RTP_DEP_FRAME_S* frame, int piece, int offset) {
    const Pieces pieces(frame);
    AppendStartCode();
    // The rest of this piece is copied unscanned, so further NAL units in it keep the start codes
    // they came with. Later pieces get one only where newNal marks a new unit: a slice of 1000
    // bytes, a continuation of 500 and a new unit of 200 give 4 + 1000 + 500 + 4 + 200 = 1708
    // bytes.
    AppendBytes(pieces.Data(piece) + offset, pieces.Size(piece) - offset);
    for (int j = piece + 1; j < pieces.count; ++j) {
        if (pieces.NewNal(j)) AppendStartCode();
        AppendBytes(pieces.Data(j), pieces.Size(j));
    }
}

int CRemoteUser::AllocateNodeAndCopyData(s_NorvelVTdata*& node) {
    node = new s_NorvelVTdata();
    // At least one byte is asked for, so that an empty frame is not mistaken for a failed
    // allocation. On failure the caller gets a null node and 1; on success the caller owns the
    // node and must still set its size.
    node->buf = static_cast<uint8_t*>(QOZMallocEx(m_nFrameLen > 0 ? m_nFrameLen : 1, __FILE__, __FUNCTION__, __LINE__));
    if (node->buf == nullptr) {
        VE_LOG(1, "[F#]Error in allocating memory to rtpDepData.buf, returning");
        delete node;
        node = nullptr;
        return 1;
    }
    QOZMemcpy(node->buf, m_pFrameBuf, m_nFrameLen);
    if (m_pDumpFile != nullptr) std::fwrite(m_pFrameBuf, 1, m_nFrameLen, m_pDumpFile);
    return 0;
}

void CRemoteUser::FileFrame(const RTP_DEP_FRAME_S* frame, uint32_t kind, bool invalidOnCvoFreeze) {
    s_NorvelVTdata* node = nullptr;
    // With no memory nothing is filed, and the frame length and the not-ready count stay as they
    // were.
    if (AllocateNodeAndCopyData(node) != 0) return;
    node->size = m_nFrameLen;
    node->sequenceNumber = frame->seqNums != nullptr && frame->seqCount > 0 ? frame->seqNums[0] : 0;
    node->timeStamp = frame->rtpTimestamp;
    node->tickCount = QOZGetTickCount();
    node->cvo = frame->cvo;
    node->kind = kind;
    if (invalidOnCvoFreeze) {
        node->ssrc = m_nSSRC.load();
        // Bit 1 of the freeze flags marks the frame invalid, but it is filed all the same: flags 3
        // give isValid 0, flags 1 give isValid 1.
        node->isValid = (m_nFreezeFlags.load() & 2) != 0 ? 0 : 1;
    }
    m_DTCBuffer->MoveData(node, 2, false);
    // The assembly does not empty the buffer on entry, so the filed frame must be removed here or
    // the next key picture would be appended to it.
    m_nFrameLen = 0;
    m_nNotReadyCount = 0;
}

void CRemoteUser::NoteNotReady(bool counts) {
    // With counts false the count is only tested and logged. From 2 on, each call asks for an
    // I-frame again, until FileFrame sets the count back to 0.
    if (counts) m_nNotReadyCount.fetch_add(1);
    const uint32_t count = m_nNotReadyCount.load();
    if (count >= 2) {
        RequestIFrame();
        VE_LOG(3, "Decoder is not ready, I Frame is requested, count = %d\n", count);
    }
    VE_LOG(3, "decoder is not ready, count = %d\n", count);
}

// ---- H.264 ------------------------------------------------------------------

void CRemoteUser::PutStoredH264ParamSets() {
    const uint64_t now = QOZGetTickCount();
    // The elapsed time is logged as 0 while no IDR without parameter sets has been noted.
    VE_LOG(3, "TickCount()%lu - TimeIFrmRcv_withoutSPS %lu = %lu", static_cast<unsigned long>(now),
           static_cast<unsigned long>(m_nIFrameNoSPSTick),
           static_cast<unsigned long>(m_nIFrameNoSPSTick != 0 ? now - m_nIFrameNoSPSTick : 0));
    VE_LOG(3, "Default sps and pps are set sps size = %d pps size = %d", m_nSPSLen, m_nPPSLen);
    VE_LOG(1, "sps %x %x %x %x %x %x %x %x %x %x %x %x", m_SPS[0], m_SPS[1], m_SPS[2], m_SPS[3], m_SPS[4], m_SPS[5],
           m_SPS[6], m_SPS[7], m_SPS[8], m_SPS[9], m_SPS[10], m_SPS[11]);
    // The SPS must come first, so anything gathered so far, such as an SEI, is dropped. A stored
    // SPS of 20 bytes and PPS of 5 then leave 4 + 20 + 4 + 5 = 33 bytes in front of the slice.
    ClearFrame();
    AppendStartCode();
    AppendBytes(m_SPS, m_nSPSLen);
    m_bWaitIFrame = 0;
    VE_LOG(3, "pps %x %x %x %x %x %x %x %x", m_PPS[0], m_PPS[1], m_PPS[2], m_PPS[3], m_PPS[4], m_PPS[5], m_PPS[6],
           m_PPS[7]);
    AppendStartCode();
    AppendBytes(m_PPS, m_nPPSLen);
}

// The NAL unit at off runs to the next start code in the piece (next is
// set behind it), or to the end of the piece (next -1).
int CRemoteUser::NalExtent(const uint8_t* data, int size, int off, int& next) {
    // The search begins at the unit's own header. With off 0 and a four-byte start code at 22, the
    // length is 22 and next is 26.
    int end = off;
    const int sc = ParsePacketForAnnexBHeader(data, size, end);
    next = sc > 0 ? end + sc : -1;
    return end - off;
}

// Access unit delimiters, and in H.265 the SEI, carry nothing the decoder
// needs to start. Standard encoders put them in front of every access unit
// (x264) or of key pictures (x265), so they are stepped over, neither
// written nor stored, and the walk goes on behind them.
CRemoteUser::NalStep CRemoteUser::PassOverNal(const RTP_DEP_FRAME_S* frame, int piece, int off, int type,
                                              int& next) {
    const int len = NalExtent(frame->pieceData[piece], frame->pieceSizes[piece], off, next);
    VE_LOG(1, "Passed over NalUnit=%d Size=%d Count=%d\n", type, len, m_nRecvFrameCount.load());
    return NAL_NEXT;
}

// One walk for both codecs: the NAL units of the pieces before the first
// slice are handled one by one; a slice or an unknown type ends the walk.
int CRemoteUser::WalkNals(const RTP_DEP_FRAME_S* frame, bool h265, bool& slice) {
    const Pieces pieces(frame);
    // This value is returned when no piece holds a unit of at least four bytes.
    int lastType = h265 ? 0 : 17;
    slice = false;
    for (int i = 0; i < pieces.count; ++i) {
        const uint8_t* data = pieces.Data(i);
        const int size = pieces.Size(i);
        int off = 0;
        while (size >= 4 && off <= size - 4) {
            // The byte at off must be a NAL header, not a start code. In H.264 only the two
            // reference bits are masked out, so 0x67 gives 7, while a set top bit stays in and
            // leads to the unknown branch. In H.265 the type is the six bits above the lowest one:
            // 0x40 gives 32 and 0x26 gives 19.
            const int type = h265 ? (data[off] >> 1) & 0x3f : data[off] & ~0x60;
            lastType = type;
            int next = -1;
            const NalStep step = h265 ? HandleH265Nal(frame, i, off, type, next) : HandleH264Nal(frame, i, off, type, next);
            // AppendSlice has already copied everything from the slice to the end of the frame, so
            // walking on would add it twice.
            if (step == NAL_SLICE) {
                slice = true;
                return lastType;
            }
            if (step == NAL_UNKNOWN) return lastType;
            // Only this piece is finished; the walk goes on with the next one.
            if (step == NAL_PIECE_DONE || next < 0) break;
            off = next;
        }
    }
    return lastType;
}

// ---- H.264 ------------------------------------------------------------------

// Type of the NAL unit the frame buffer begins with (after our 4-byte
// start code), -1 when it holds none.
int CRemoteUser::FirstNalType(bool h265) const {
    if (m_nFrameLen < sizeof(kStartCode) + 1) return -1;
    const uint8_t header = m_pFrameBuf[sizeof(kStartCode)];
    return h265 ? (header >> 1) & 0x3f : header & 0x1f;
}

// Parameter sets for an IDR slice that came without its own in front. The
// stored ones (in-band ones kept earlier, else the negotiated ones) go in
// front at once, so a peer that sends its sets only out of band starts at
// its first IDR.
void CRemoteUser::H264IdrParamSets() {
    // The flags alone are not enough, because they stay set after a picture is filed. A later bare
    // IDR finds the buffer empty, FirstNalType gives -1, and the stored sets are used.
    if (m_bSPSReceived && m_bPPSReceived && FirstNalType(false) == 7) return;
    if (m_nSPSLen > 0 && m_nPPSLen > 0) {
        PutStoredH264ParamSets();
    } else if (m_nIFrameNoSPSTick == 0) {
        // Only the first such IDR sets the time, which PutStoredH264ParamSets later logs against.
        // The slice is then appended without sets in front.
        m_nIFrameNoSPSTick = QOZGetTickCount();
        VE_LOG(3, "I-Frame arrived without SPS for the first time");
    }
}

CRemoteUser::NalStep CRemoteUser::HandleH264Nal(const RTP_DEP_FRAME_S* frame, int piece, int off, int type,
                                                int& next) {
    if (type == 1 || type == 5) {
        // A P slice drops whatever was gathered before it, though sets remain in their stores. An
        // IDR slice keeps its own sets in front.
        if (type == 1)
            ClearFrame();
        else
            H264IdrParamSets();
        AppendSlice(frame, piece, off);
        if (type == 1) {
            VE_LOG(1, "P Frame TS=%u Size=%d Count=%d\n", frame->rtpTimestamp, m_nFrameLen, m_nRecvFrameCount.load());
        } else {
            VE_LOG(1, "IDR TS=%u Size=%d Count=%d\n", frame->rtpTimestamp, m_nFrameLen, m_nRecvFrameCount.load());
            m_bWaitIFrame = 0;
        }
        return NAL_SLICE;
    }
    if (type == 9) return PassOverNal(frame, piece, off, type, next);
    if (type != 6 && type != 7 && type != 8) {
        VE_LOG(1, "FRAME TYPE=============>Etc NalUnitType(%d) \n", type);
        ClearFrame();
        return NAL_UNKNOWN;
    }
    const uint8_t* nal = frame->pieceData[piece] + off;
    const int len = NalExtent(frame->pieceData[piece], frame->pieceSizes[piece], off, next);
    if (type == 6) {
        AppendStartCode();
        AppendBytes(nal, len);
        VE_LOG(1, "SEI NalUnit=%d Size=%d Count=%d\n", 6, m_nFrameLen, m_nRecvFrameCount.load());
    } else if (type == 7) {
        // The bytes behind the header are profile, constraint flags and level. 67 42 C0 1F passes:
        // profile 66, low two bits 0, level 31. A refused SPS changes neither store, flags nor
        // frame, and the walk goes on behind it.
        const bool ok = len >= 4 && (nal[1] == 100 || nal[1] == 88 || nal[1] == 66 || nal[1] == 77) &&
                        (nal[2] & 3) == 0 && nal[3] < 71;
        if (!ok) {
            VE_LOG(1, "sps skip, profile=%d, zerobits=%d, level=%d\n", len > 1 ? nal[1] : 0, len > 2 ? (nal[2] & 3) : 0,
                   len > 3 ? nal[3] : 0);
            return NAL_NEXT;
        }
        // An SPS opens a new key picture, so the buffer must begin with it for FirstNalType to
        // recognise it.
        ClearFrame();
        AppendParamSet(m_SPS, m_nSPSLen, nal, len, "sps");
        m_bSPSReceived = 1;
        // A PPS belongs to the SPS before it, so an earlier one no longer counts and a new one
        // must follow.
        m_bPPSReceived = 0;
        VE_LOG(1, "SPS NalUnit=%d Size=%d Count=%d\n", 7, m_nFrameLen, m_nRecvFrameCount.load());
    } else {
        // A PPS that comes alone gets the stored SPS in front, so that a following IDR finds the
        // buffer beginning with an SPS and keeps both.
        if (m_bSPSReceived && m_nFrameLen == 0) {
            AppendStartCode();
            AppendBytes(m_SPS, m_nSPSLen);
            VE_LOG(1, "SPS Added Size= %d", m_nFrameLen);
        }
        AppendParamSet(m_PPS, m_nPPSLen, nal, len, "pps");
        m_bPPSReceived = 1;
        VE_LOG(1, "PPS NalUnit=%d Size=%d Count=%d\n", 8, m_nFrameLen, m_nRecvFrameCount.load());
    }
    return NAL_NEXT;
}

void CRemoteUser::AssembleH264(const RTP_DEP_FRAME_S* frame) {
    bool slice = false;
    int lastType;
    {
        std::lock_guard<std::mutex> sets(m_paramSetLock);
        // Sets that arrive in a frame record of their own stay in the buffer after this call, and
        // the IDR of a later record is appended behind them.
        lastType = WalkNals(frame, false, slice);
    }
    if (m_nFrameLen < 1) {
        VE_LOG(1, "Discard current Nal. 1 byte Nal Invalid. NalUnit=%d, nSize=%d\n", lastType, m_nFrameLen);
        return;
    }
    if (slice) {
        // Here 0 means that a key picture has come: the IDR branch clears the flag, and the first
        // slice after that makes the remote user ready and sets it to 1 again. Later P slices are
        // filed because readiness stays on.
        if (m_bWaitIFrame == 0) {
            m_bWaitIFrame = 1;
            m_bDecoderReady = 1;
        }
        if (m_bDecoderReady) {
            FileFrame(frame, 0, true);
            return;
        }
        // A slice that cannot be filed must not stay in front of the next IDR. Sets without a
        // slice are kept.
        ClearFrame();
    }
    // Only slices of the configured codec count as undecodable; a record with nothing but sets or
    // an SEI does not bring an I-frame request closer.
    NoteNotReady(m_nRecvCodecType.load() == KMR_CODEC_H264 && (lastType == 1 || lastType == 5));
}

// ---- H.265 ------------------------------------------------------------------

// Stored parameter sets (in-band ones kept earlier, else the negotiated
// ones) in front of an IRAP picture that came without its own; the picture
// then carries all it needs, so it can make the remote user ready.
void CRemoteUser::H265IrapParamSets() {
    // Unlike in H.264, the three flags are cleared once a key picture has made the remote user
    // ready, so they speak for sets that came since then. If a store is empty, the picture goes on
    // with only what is already in the buffer.
    const bool haveOwn = m_bVPSReceived && m_bSPSReceived && m_bPPSReceived && m_nFrameLen > 0;
    if (haveOwn || m_nVPSLen <= 0 || m_nSPSLen <= 0 || m_nPPSLen <= 0) return;
    VE_LOG(3, "Default vps/sps/pps are set. vps size = %d, sps size = %d, pps size = %d", m_nVPSLen, m_nSPSLen,
           m_nPPSLen);
    ClearFrame();
    AppendStartCode();
    AppendBytes(m_VPS, m_nVPSLen);
    AppendStartCode();
    AppendBytes(m_SPS, m_nSPSLen);
    AppendStartCode();
    AppendBytes(m_PPS, m_nPPSLen);
    m_bWaitIFrame = 0;
    m_bStoredSetsInFront = 1;
}

CRemoteUser::NalStep CRemoteUser::HandleH265Nal(const RTP_DEP_FRAME_S* frame, int piece, int off, int type,
                                                int& next) {
    const bool trail = type == 0 || type == 1;
    const bool radl = type >= 6 && type <= 9;
    // Types 19 to 21 are the two IDR kinds and CRA. Slice types outside the three groups, such as
    // 2 to 5 or 16 to 18, end in the unknown branch, which empties the frame.
    const bool irap = type >= 19 && type <= 21;
    if (trail || radl || irap) {
        if (irap)
            H265IrapParamSets();
        else
            ClearFrame();
        AppendSlice(frame, piece, off);
        const char* text = trail ? "TRAIL=%d Size=%d Count=%d TS=%u\n"
                                 : radl ? "RADL_R=%d Size=%d Count=%d TS=%u\n" : "IDR=%d Size=%d Count=%d TS=%u\n";
        VE_LOG(1, text, type, m_nFrameLen, m_nRecvFrameCount.load(), frame->rtpTimestamp);
        if (irap) m_bWaitIFrame = 0;
        return NAL_SLICE;
    }
    if (type == 35 || type == 39 || type == 40) return PassOverNal(frame, piece, off, type, next);
    if (type < 32 || type > 34) {
        VE_LOG(1, "FRAME TYPE=============>Etc, nal type : %x\n", type);
        ClearFrame();
        return NAL_UNKNOWN;
    }
    // Sets are taken only in the order VPS, SPS, PPS, each of which refers to the one before. One
    // out of order is neither written nor stored, and the rest of its piece is left.
    if ((type == 33 && !m_bVPSReceived) || (type == 34 && !(m_bVPSReceived && m_bSPSReceived))) return NAL_PIECE_DONE;
    const uint8_t* nal = frame->pieceData[piece] + off;
    const int len = NalExtent(frame->pieceData[piece], frame->pieceSizes[piece], off, next);
    if (type == 32) {
        ClearFrame();
        AppendParamSet(m_VPS, m_nVPSLen, nal, len, "vps");
        m_bVPSReceived = 1;
        // Each set withdraws the flag of the next in the chain, so three set flags mean that the
        // SPS and PPS followed this VPS.
        m_bSPSReceived = 0;
        VE_LOG(1, "VPS NalUnit=%d Size=%d Count=%d\n", 32, m_nFrameLen, m_nRecvFrameCount.load());
    } else if (type == 33) {
        AppendParamSet(m_SPS, m_nSPSLen, nal, len, "sps");
        m_bSPSReceived = 1;
        m_bPPSReceived = 0;
        VE_LOG(1, "SPS NalUnit=%d Size=%d Count=%d\n", 33, m_nFrameLen, m_nRecvFrameCount.load());
    } else {
        AppendParamSet(m_PPS, m_nPPSLen, nal, len, "pps");
        m_bPPSReceived = 1;
        VE_LOG(1, "PPS NalUnit=%d Size=%d Count=%d\n", 34, m_nFrameLen, m_nRecvFrameCount.load());
    }
    return NAL_NEXT;
}

void CRemoteUser::AssembleH265(const RTP_DEP_FRAME_S* frame) {
    bool slice = false;
    // The mark must speak for this call alone; left over from an earlier picture, it could stand
    // in for sets that this one lacks.
    m_bStoredSetsInFront = 0;
    int lastType;
    {
        std::lock_guard<std::mutex> sets(m_paramSetLock);
        lastType = WalkNals(frame, true, slice);
        if (m_nFrameLen < 1) {
            VE_LOG(1, "Discard current Nal. 1 byte Nal Invalid. NalUnitType=%d, nSize=%d\n", lastType, m_nFrameLen);
            return;
        }
        // The flags are shared with SetRecvCodec, so this test still runs under the lock.
        // Readiness takes a slice, a key picture seen (m_bWaitIFrame 0) and sets either in band or
        // put in front from the stores.
        const bool setsInBand = m_bVPSReceived && m_bSPSReceived && m_bPPSReceived;
        if ((setsInBand || m_bStoredSetsInFront) && slice && m_bWaitIFrame == 0) {
            m_bDecoderReady = 1;
            // With the flags cleared, the next key picture must bring all its sets again or get
            // the stored ones.
            m_bVPSReceived = 0;
            m_bSPSReceived = 0;
            m_bPPSReceived = 0;
            m_bWaitIFrame = 1;
            VE_LOG(3, "Decoder is ready\n");
        }
    }
    if (m_bDecoderReady && slice) {
        FileFrame(frame, 0, true);
        return;
    }
    if (slice) ClearFrame();
    // A record that ends on a VPS, SPS or PPS is not counted, since its key picture may still
    // follow.
    NoteNotReady(m_nRecvCodecType.load() == KMR_CODEC_H265 && lastType != 32 && lastType != 33 && lastType != 34);
}

// ---- callbacks --------------------------------------------------------------

bool CRemoteUser::SkipLostFrame(const RTP_DEP_FRAME_S* frame) {
    // One lost packet drops the whole frame before assembly, so the buffer and any sets waiting in
    // it stay untouched.
    if (frame->lostPackets == 0) return false;
    VE_LOG(1, "%d-th Sender, some packets are lost [%d], This frame is skipped, ts=%u\n", m_nUserIndex,
           frame->lostPackets, frame->rtpTimestamp);
    m_nSkippedFrames.fetch_add(1);
    return true;
}

CRemoteUser* CRemoteUser::AcceptAnnexBFrame(void* user, RTP_DEP_NOTIFY_REASON_E reason, const void* frame,
                                            const char* nullText) {
    CRemoteUser* self = static_cast<CRemoteUser*>(user);
    const RTP_DEP_FRAME_S* f = static_cast<const RTP_DEP_FRAME_S*>(frame);
    // The buffer test must come after the null test of self. The loss check reads the frame
    // record, so it runs only once the record and the reason have been accepted.
    if (!EntryChecks(self, self != nullptr && self->m_pFrameBuf != nullptr, reason, f, nullText)) return nullptr;
    return self->SkipLostFrame(f) ? nullptr : self;
}

// user must be the CRemoteUser itself, since it is cast back unchecked. The record is only read,
// and its bytes are copied before the callback returns.
void CRemoteUser::DepackH264(void*, RTP_DEP_NOTIFY_REASON_E reason, void* user, void* frame) {
    if (CRemoteUser* self = AcceptAnnexBFrame(user, reason, frame, "[F#]H264 buf is NULL\n"))
        self->AssembleH264(static_cast<const RTP_DEP_FRAME_S*>(frame));
}

void CRemoteUser::DepackH265(void*, RTP_DEP_NOTIFY_REASON_E reason, void* user, void* frame) {
    if (CRemoteUser* self = AcceptAnnexBFrame(user, reason, frame, "[F#] H265 buf is NULL\n"))
        self->AssembleH265(static_cast<const RTP_DEP_FRAME_S*>(frame));
}
