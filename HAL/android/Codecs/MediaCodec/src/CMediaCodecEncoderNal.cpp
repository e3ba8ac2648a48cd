// NAL processing: parameter-set caching and repetition, the SPS constraint
// byte, slicing and pacing of H.264 frames, and the hand-over of every unit
// to the channel's RTP packetiser. Runs on the encoder output thread.
#include <cstring>

#include "CMediaCodecEncoder.h"
#include "ClientCall.h"
#include "qoz/QozLog.h"

namespace {

// Turns each encoded buffer in m_outputBuf into units for the RTP packetiser and pieces for the
// recording callback. The Process methods read the type of the first unit and choose to cache
// parameter sets, send the picture, or do both. Cached VPS, SPS and PPS are sent ahead of each IDR
// picture, so a receiver can start decoding there, and the same caches open a recording.
// FrameDescriptor sets the pacing values for a buffer before anything is sent, and recording
// pieces are chosen under m_mutex but delivered after it is released.
constexpr unsigned char kStartCode[4] = {0, 0, 0, 1};

// Reads four bytes, so the caller must make sure that i + 4 does not pass the end of the data.
bool StartCodeAt(const unsigned char* d, unsigned int i) {
  return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1;
}

// The end of the unit that starts at `start`: the next 4-byte start code
// after it, or the end of the buffer.
unsigned int UnitEnd(const unsigned char* d, unsigned int len, unsigned int start) {
  if (len < 4) return len;
  // Starting at start + 1 steps over the unit's own start code, so each call moves forward. With
  // start codes at 0 and 20 in 100 bytes, start 0 gives 20 and start 20 gives 100. A 3-byte start
  // code does not end a unit.
  for (unsigned int i = start + 1; i + 4 <= len; ++i) {
    if (StartCodeAt(d, i)) return i;
  }
  return len;
}

// The first header byte of the unit at start (after its start code), or -1.
int UnitHeader(const unsigned char* d, unsigned int unitLen) {
  // Exactly four bytes is a bare start code with no header after it.
  return unitLen > 4 ? d[4] : -1;
}

// Division by zero gives 0, which the pacing code relies on when the frame rate or the send window
// is 0.
int Quotient(int a, int b) { return b ? a / b : 0; }

}  // namespace

// Builds the values shared by all units of one buffer; the send methods fill in data, length and
// marker on their own copies.
RTP_MEDIA_DSC CMediaCodecEncoder::FrameDescriptor(bool h263) {
  RTP_MEDIA_DSC dsc;
  std::memset(&dsc, 0, sizeof(dsc));
  const int fps = static_cast<int>(m_current_fps.load());
  // At 15 fps the window is 800 / 15 = 53, and at 0 fps it is 0.
  dsc.nSendWindow = Quotient(800, fps);
  dsc.nMaxPause = 10;
  if (!h263) {
    // Reading the factor also clears it, so one request stretches the window of one buffer only.
    // H.263 does not touch it.
    const int factor = m_sendTimeFactor.exchange(0);
    if (factor >= 1) {
      const bool hevc = m_codecInfo.type == KMR_CODEC_H265;
      // Factor 1 gives 800 for both codecs. Factor 2 gives 1600 for H.265 and 1800 otherwise, so
      // at 15 fps the window becomes 106 or 120.
      const uint32_t stretched = hevc ? static_cast<uint32_t>(factor) * 800u
                                      : static_cast<uint32_t>(factor) * 1000u - 200u;
      dsc.nSendWindow = fps ? static_cast<int>(stretched / static_cast<uint32_t>(fps)) : 0;
      dsc.nMaxPause = 20;
    }
    // Comes last so that a high loss level overrides both the normal limit of 10 and the stretched
    // limit of 20.
    if (m_longTermLossLevel >= 4) dsc.nMaxPause = 25;
    dsc.nMultiSlice = m_bMultiSlice;
  }
  dsc.nCvo = m_outputCvo & 0xFF;
  dsc.nCvoFlag = m_bCVO ? 1 : 0;
  dsc.nCaptureTime = m_outputCaptureTime;
  return dsc;
}

// Sends one complete unit with the marker set, parameter sets included. dsc is a copy, so the
// caller can reuse its own for the next unit.
void CMediaCodecEncoder::SendFrameToPacketize(RTP_MEDIA_DSC dsc, unsigned int len,
                                              const unsigned char* data) {
  dsc.pData = data;
  dsc.nLength = static_cast<int32_t>(len);
  dsc.nMarker = 1;
  if (!m_pSendData) return;
  void* packetizer = m_pSendData->GetPacketizer();
  if (packetizer && rtp_pack_put(packetizer, &dsc) != 0) {
    VE_LOG(3, "[F#]rtp_pack_put refused a unit of %u bytes", len);
  }
}

// Spreads a frame's slices over the send window: pause is the length of each sleep, and k says
// after every how many slices to sleep. Without multi-slice both stay 1.
void CMediaCodecEncoder::ComputeSleepTime(const RTP_MEDIA_DSC& dsc, unsigned int len, int& pause,
                                          int& k) {
  pause = 1;
  k = 1;
  if (!m_bMultiSlice) return;
  const int spacing = m_codecInfo.headerSpacing;
  // The slice count is estimated from the frame length and the configured spacing, not counted:
  // 10000 bytes at a spacing of 1000 gives n = 11.
  const int n = (spacing > 0 ? static_cast<int>(len / static_cast<unsigned int>(spacing)) : 0) + 1;
  const int window = dsc.nSendWindow;
  if (3 * n >= window) {
    // Too many slices for the window, so the pause stays 1 and k becomes 3 * n / window rounded
    // up. With n = 31 and window 53, 145 / 53 gives k = 2, a pause after every second slice. A
    // window of 0 gives k = 0.
    k = Quotient(window + 3 * n - 1, window);
    return;
  }
  // With n = 11 and window 53 each pause is 4. With n = 2 it would be 26, which nMaxPause cuts to
  // 10 in the normal case.
  pause = window / n;
  if (pause > dsc.nMaxPause) pause = dsc.nMaxPause;
  if (pause < 1) pause = 1;
}

// Sends each start-code unit of a frame separately and sleeps between them on the calling thread.
// The packetiser is looked up once, so all slices of the frame go to the same one.
void CMediaCodecEncoder::SliceSNUFrameAndSend(RTP_MEDIA_DSC dsc, unsigned int len,
                                              const unsigned char* data) {
  if (!m_pSendData) return;
  void* packetizer = m_pSendData->GetPacketizer();
  if (!packetizer) return;
  int pause = 1, k = 1;
  ComputeSleepTime(dsc, len, pause, k);
  unsigned int start = 0;
  for (int slice = 0;; ++slice) {
    const unsigned int end = UnitEnd(data, len, start);
    dsc.pData = data + start;
    dsc.nLength = static_cast<int32_t>(end - start);
    // Only the last slice carries the marker, since in RTP video it shows where the picture ends.
    dsc.nMarker = end == len ? 1 : 0;
    rtp_pack_put(packetizer, &dsc);
    // Returning before the pause avoids a useless sleep after the last slice.
    if (end == len) return;
    // k 0 (no send window) pauses after the first slice only.
    const bool pauseHere = k == 0 ? slice == 0 : slice % k == 0;
    if (pauseHere) QOZSleep(static_cast<uint32_t>(pause));
    start = end;
  }
}

// Sends the parameter sets found ahead of the last unit and moves the caller's data and len on to
// that last unit. Other units in front of it are passed over.
void CMediaCodecEncoder::SliceOneNalDataAndSend(RTP_MEDIA_DSC dsc, unsigned int& len,
                                                const unsigned char*& data) {
  if (data == nullptr || len < 4) return;
  unsigned int start = 0;
  for (unsigned int end = UnitEnd(data, len, start); end != len; end = UnitEnd(data, len, start)) {
    // A piece in front of the first start code has no header byte to read.
    const unsigned int unitLen = end - start;
    if (StartCodeAt(data, start) && unitLen > 4 && IsParameterSet(data[start + 4])) {
      SendFrameToPacketize(dsc, unitLen, data + start);
    }
    start = end;
  }
  data += start;
  len -= start;
}

void CMediaCodecEncoder::SendFrameBody(const RTP_MEDIA_DSC& dsc, unsigned int len,
                                       const unsigned char* data) {
  if (len == 0) return;
  if (m_bMultiSlice) {
    SliceSNUFrameAndSend(dsc, len, data);
  } else {
    SendFrameToPacketize(dsc, len, data);
  }
}

void CMediaCodecEncoder::SendParameterSets(const RTP_MEDIA_DSC& dsc, bool withVps) {
  // VPS, SPS and PPS go out in the order in which they refer to each other. A length of 0 means
  // nothing has been cached yet, and that set is left out.
  if (withVps && m_vpsLen) SendFrameToPacketize(dsc, static_cast<unsigned>(m_vpsLen), m_vps);
  if (m_spsLen) SendFrameToPacketize(dsc, static_cast<unsigned>(m_spsLen), m_sps);
  if (m_ppsLen) SendFrameToPacketize(dsc, static_cast<unsigned>(m_ppsLen), m_pps);
}

bool CMediaCodecEncoder::StoreParameterSet(unsigned char* cache, int& cacheLen, int capacity,
                                           const unsigned char* data, unsigned int len,
                                           const char* what) {
  // Checked before any byte is written, so an oversized unit leaves the previous set and its
  // length intact.
  if (len > static_cast<unsigned int>(capacity)) {
    VE_LOG(1, "[F#]%s of %u bytes does not fit its cache (%d), kept the previous one", what, len,
           capacity);
    return false;
  }
  std::memcpy(cache, data, len);
  cacheLen = static_cast<int>(len);
  return true;
}

void CMediaCodecEncoder::CacheLeadingPps(unsigned int size) {
  // Only the first unit of the buffer is cached, with its start code; nothing is sent until a
  // picture needs it.
  StoreParameterSet(m_pps, m_ppsLen, sizeof(m_pps), m_outputBuf, UnitEnd(m_outputBuf, size, 0), "PPS");
}

// Makes the constraint byte of the cached H.264 SPS match the configured one. After the 4-byte
// start code, byte 4 is the NAL header, 5 the profile, 6 the constraint flags and 7 the level,
// hence the minimum length of 8.
void CMediaCodecEncoder::RewriteSpsConstraint() {
  if (m_spsLen < 8) return;
  const _stKMR_CodecInfo& info = m_codecInfo;
  // The byte is changed only if profile and level are the configured ones; an SPS for another
  // profile or level keeps its own flags.
  if (m_sps[5] == info.profile && m_sps[7] == info.level &&
      m_sps[6] != static_cast<unsigned char>(info.constraintInfo & 0xFF)) {
    m_sps[6] = static_cast<unsigned char>(info.constraintInfo & 0xFF);
  }
}

bool CMediaCodecEncoder::IsParameterSet(unsigned char header) const {
  if (m_codecInfo.type == KMR_CODEC_H265) {
    // H.265 keeps the type in the six bits below the top bit: header 0x40 gives 32, a VPS; 33 is
    // an SPS and 34 a PPS.
    const int t = (header >> 1) & 0x3F;
    return t >= 32 && t <= 34;
  }
  if (m_codecInfo.type == KMR_CODEC_H264) {
    // H.264 keeps the type in the low five bits: 0x67 gives 7, an SPS, and 0x68 gives 8, a PPS.
    const int t = header & 0x1F;
    return t == 7 || t == 8;
  }
  return false;
}

// Walks a buffer that opens with a parameter set, caching sets until an IDR picture is met. If
// none follows, nothing is sent and the caches wait for a later picture. cacheVps is false when
// the buffer opens with an SPS, and a VPS found later in it is then ignored.
void CMediaCodecEncoder::ProcessParameterSetLed(const RTP_MEDIA_DSC& dsc, unsigned int size,
                                                bool hevc, bool cacheVps) {
  const unsigned char* buf = m_outputBuf;
  unsigned int start = 0;
  while (start < size) {
    const unsigned int end = UnitEnd(buf, size, start);
    const unsigned int unitLen = end - start;
    const int header = UnitHeader(buf + start, unitLen);
    const int t = header < 0 ? -1 : hevc ? (header >> 1) & 0x3F : header & 0x1F;
    const bool idr = hevc ? (t == 19 || t == 20) : t == 5;
    if (idr) {
      // The picture runs from its first slice to the end of the buffer: all
      // of its slices go out, behind the parameter sets just cached.
      const unsigned int rest = size - start;
      // Recording happens here because ProcessH264 and ProcessHEVC record only buffers whose first
      // unit is a picture, so this picture has not been delivered yet.
      if (IsRecordingRegistered()) {
        DeliverRecording(hevc ? KMR_CODEC_H265 : KMR_CODEC_H264, true, buf + start, rest);
      }
      SendParameterSets(dsc, hevc);
      // H.265 goes out as one block even with multi-slice on; only H.264 takes the slicing path.
      if (hevc) {
        SendFrameToPacketize(dsc, rest, buf + start);
      } else {
        SendFrameBody(dsc, rest, buf + start);
      }
      return;
    }
    if (hevc && t == 32 && cacheVps) {
      StoreParameterSet(m_vps, m_vpsLen, sizeof(m_vps), buf + start, unitLen, "VPS");
    } else if ((hevc && t == 33) || (!hevc && t == 7)) {
      // The constraint byte is corrected right after caching, so that both sending and recording
      // use the corrected copy. H.265 has a different SPS layout and must not be changed this way.
      if (StoreParameterSet(m_sps, m_spsLen, sizeof(m_sps), buf + start, unitLen, "SPS") && !hevc) {
        RewriteSpsConstraint();
      }
    } else if ((hevc && t == 34) || (!hevc && t == 8)) {
      StoreParameterSet(m_pps, m_ppsLen, sizeof(m_pps), buf + start, unitLen, "PPS");
    } else if (end == size) {
      return;  // a last unit that is neither a parameter set nor an IDR is dropped
    }
    start = end;
  }
}

int CMediaCodecEncoder::ProcessH264(unsigned int size, unsigned char /*cvo*/) {
  // Byte 4, the header after the start code, must exist before the type can be read.
  if (size < 5) {
    VE_LOG(1, "[F#]Insufficient buffer size %d", size);
    return 0;
  }
  const RTP_MEDIA_DSC dsc = FrameDescriptor(false);
  const int t = m_outputBuf[4] & 0x1F;
  VE_LOG(1, "Nal=0x%x size=%d", t, size);
  // Recording comes before sending, so pacing sleeps do not delay it, though a slow handler holds
  // up the sending.
  if ((t == 1 || t == 5) && IsRecordingRegistered()) SendRecordingCallback(KMR_CODEC_H264, t == 5, size);
  switch (t) {
    case 1:
      SendFrameBody(dsc, size, m_outputBuf);
      break;
    case 5:
      // The cached sets are repeated before every IDR picture, even when the codec sent them just
      // once at the start.
      SendParameterSets(dsc, false);
      SendFrameBody(dsc, size, m_outputBuf);
      break;
    case 6:
      break;
    case 7:
      ProcessParameterSetLed(dsc, size, false, false);
      break;
    case 8:
      CacheLeadingPps(size);
      break;
    default:
      VE_LOG(1, "[F#]Unknowned type(%d)", t);
      break;
  }
  return 0;
}

int CMediaCodecEncoder::ProcessHEVC(unsigned int size, unsigned char /*cvo*/) {
  if (size < 5) {
    VE_LOG(1, "[F#]Insufficient buffer size %d", size);
    return 0;
  }
  const RTP_MEDIA_DSC dsc = FrameDescriptor(false);
  const int t = (m_outputBuf[4] >> 1) & 0x3F;
  if ((t == 1 || t == 19 || t == 20) && IsRecordingRegistered()) {
    SendRecordingCallback(KMR_CODEC_H265, t == 19 || t == 20, size);
  }
  VE_LOG(1, "After Release & Packetize naltype = 0x%x, size=%d", t, size);
  switch (t) {
    case 1: {
      const int sliceType = size > 6 ? (m_outputBuf[6] >> 3) & 7 : -1;
      VE_LOG(3, "slice_type = %d", sliceType);
      if (sliceType == 3) SendParameterSets(dsc, true);
      SendFrameToPacketize(dsc, size, m_outputBuf);
      break;
    }
    case 19:
    case 20:
      SendParameterSets(dsc, true);
      SendFrameToPacketize(dsc, size, m_outputBuf);
      break;
    case 32:
      ProcessParameterSetLed(dsc, size, true, true);
      break;
    case 33:
      ProcessParameterSetLed(dsc, size, true, false);
      break;
    case 34:
      CacheLeadingPps(size);
      break;
    default:
      VE_LOG(1, "[F#]Unknowned type(%d)", t);
      break;
  }
  return 0;
}

// Reads the picture type straight from the H.263 picture header; too short a buffer or a missing
// start code counts as not intra.
bool CMediaCodecEncoder::IsH263IFrame(int size) const {
  const unsigned char* b = m_outputBuf;
  if (size < 5 || !b) {
    VE_LOG(1, "[F#]Insufficient buffer size %d", size);
    return false;
  }
  // The picture start code is 22 bits long, so only the top six bits of the third byte belong to
  // it.
  if (b[0] != 0 || b[1] != 0 || (b[2] & 0xFC) != 0x80) {
    VE_LOG(1, "[F#]H263 start code not found !!");
    return false;
  }
  // Source format 111 announces the extended header, whose picture type sits in byte 7 when its
  // optional part is present; 0 means intra. Otherwise bit 0x02 of byte 4 decides: 0x08 is intra
  // and 0x0A is inter.
  if ((b[4] & 0x1C) == 0x1C) {
    if (size < 8) {
      VE_LOG(1, "[F#]Insufficient buffer size %d", size);
      return false;
    }
    return (b[7] & 0x1C) == 0;
  }
  return (b[4] & 0x02) == 0;
}

int CMediaCodecEncoder::ProcessH263andH263Plus(unsigned int size, unsigned char /*cvo*/) {
  if (size == 0) {
    VE_LOG(1, "[F#]Size passed is invalid :%u", size);
    return 1;
  }
  // H.263 has no separate parameter sets, so the buffer goes out whole and is then offered to the
  // recorder.
  SendFrameToPacketize(FrameDescriptor(true), size, m_outputBuf);
  if (IsRecordingRegistered()) {
    SendRecordingCallback(m_codecInfo.type, IsH263IFrame(static_cast<int>(size)), size);
  }
  return 0;
}

// ---- Recording stream ----

bool CMediaCodecEncoder::IsRecordingRegistered() {
  std::lock_guard<std::mutex> guard(m_mutex);
  // The answer can be out of date once the lock is released, so DeliverRecording reads the
  // registration again.
  return m_recordingCallback != nullptr && m_pRecordingUser != nullptr;
}

void CMediaCodecEncoder::SendRecordingCallback(int type, bool isI, unsigned int size) {
  DeliverRecording(type, isI, m_outputBuf, size);
}

// Gives the recorder a set that begins with a start code. If the cache has one, the piece points
// into the cache; otherwise it owns a copy with the code in front, so 20 bytes become 24.
void CMediaCodecEncoder::AddParameterSet(const unsigned char* cache, int len, const char* plainText,
                                         const char* annexBText,
                                         std::vector<RecordingPiece>* pieces) {
  RecordingPiece piece{cache, static_cast<unsigned int>(len), {}};
  if (len >= 4 && std::memcmp(cache, kStartCode, 4) == 0) {
    VE_LOG(1, annexBText, len);
  } else {
    piece.annexB.assign(kStartCode, kStartCode + 4);
    piece.annexB.insert(piece.annexB.end(), cache, cache + len);
    piece.data = piece.annexB.data();
    piece.size += 4;
    VE_LOG(1, plainText, len);
  }
  // Moving keeps the vector's heap block, so piece.data still points at the right bytes. A plain
  // copy would leave it pointing into the old block.
  pieces->push_back(std::move(piece));
}

// The client's callback is called with no lock held: a handler may stop the
// recording or call anything else of the engine. The data stay valid during
// the calls: only this (the output) thread writes the frame and the caches.
void CMediaCodecEncoder::DeliverRecording(int type, bool isI, const unsigned char* data,
                                          unsigned int size) {
  std::vector<RecordingPiece> pieces;
  RecordingDataCallback callback = nullptr;
  void* user = nullptr;
  int channel = -1;
  uint32_t generation = 0;
  {
    // Callback, user, channel and generation are taken together with the pieces, so they all
    // belong to one registration.
    std::lock_guard<std::mutex> guard(m_mutex);
    callback = m_recordingCallback;
    user = m_pRecordingUser;
    channel = m_recordingChannel;
    generation = m_recordingGeneration.load();
    ChooseRecordingPieces(type, isI, data, size, &pieces);
  }
  CClientCallScope clientCall;
  for (RecordingPiece& piece : pieces) {
    // The handler may have removed itself during an earlier piece.
    if (m_recordingGeneration.load() != generation) return;
    // The const is cast away only to fit the callback's signature. The handler must not write:
    // pieces may point into the output buffer and caches, which can still be sent afterwards.
    callback(user, channel, static_cast<unsigned>(QOZGetTickCount()), piece.size,
             const_cast<unsigned char*>(piece.data));
  }
}

// Decides what one picture adds to the recording, in the order VPS, SPS, PPS, picture. It changes
// the recorder flags without locking, so the caller must hold m_mutex.
void CMediaCodecEncoder::ChooseRecordingPieces(int type, bool isI, const unsigned char* data,
                                               unsigned int size,
                                               std::vector<RecordingPiece>* pieces) {
  if (!m_recordingCallback) {
    VE_LOG(1, "RecordingHandler is NULL");
    return;
  }
  if (type == KMR_CODEC_H263 || type == KMR_CODEC_H263PLUS) {
    if (!m_bIsRecorderReady) {
      if (!isI) return;
      m_bIsRecorderReady = true;
    }
    pieces->push_back({data, size, {}});
    return;
  }
  if (isI) {
    if (type == KMR_CODEC_H265 && m_vpsLen) {
      AddParameterSet(m_vps, m_vpsLen, "Recording:Post : VPS length %d",
                      "Recording:Post : VPS length+Annex B %d", pieces);
      m_bVpsPosted = true;
    }
    if (m_spsLen) {
      AddParameterSet(m_sps, m_spsLen, "Recording:Post : SPS length %d",
                      "Recording:Post : SPS length+Annex B %d", pieces);
      // H.264 is ready once an SPS is out, but H.265 needs a VPS as well. Readiness then lasts
      // until recording is enabled or disabled again.
      if (type == KMR_CODEC_H264 || m_bVpsPosted) m_bIsRecorderReady = true;
    }
    if (m_ppsLen && m_bIsRecorderReady) {
      AddParameterSet(m_pps, m_ppsLen, "Recording :Post : PPS length =%d",
                      "Recording :Post : PPS length+Annex B =%d", pieces);
    }
  }
  if (!m_bIsRecorderReady) {
    VE_LOG(1, "Recording :Post ignored as m_bIsRecorderReady is false");
    return;
  }
  VE_LOG(1, "Recording :Post frame_size=%d", size);
  pieces->push_back({data, size, {}});
}
