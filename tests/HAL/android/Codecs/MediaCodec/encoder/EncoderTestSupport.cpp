#include "EncoderTestSupport.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "media/MediaCodecConstants.h"
#include "media/MediaCodecTesting.h"
#include "properties/PropertiesTesting.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace enctest {

namespace {

uint32_t KindOf(int codecType) {
  switch (codecType) {
    case KMR_CODEC_H263: return RTP_PAY_KIND_H263;
    case KMR_CODEC_H263PLUS: return RTP_PAY_KIND_H263PLUS;
    case KMR_CODEC_H265: return RTP_PAY_KIND_H265;
    default: return RTP_PAY_KIND_H264;
  }
}

bool IsVcl(int codecType, uint8_t header) {
  if (codecType == KMR_CODEC_H265) return ((header >> 1) & 0x3F) < 32;
  const int t = header & 0x1F;
  return t >= 1 && t <= 5;
}

struct Frames {
  int codecType;
  std::vector<mediatest::Unit> units;
  std::vector<uint8_t> pending;  // parameter sets waiting for their picture
};

// Turns each depacketized frame into one unit. H.263 pieces are simply joined. For the other
// codecs, parameter sets that arrive alone stay in pending until a slice follows, so the decoder
// gets them together with their picture.
void OnFrame(void*, RTP_DEP_NOTIFY_REASON_E reason, void* user, void* frame) {
  if (reason != RTP_DEP_NOTIFY_FRAME) return;
  Frames* f = static_cast<Frames*>(user);
  const RTP_DEP_FRAME_S* fr = static_cast<const RTP_DEP_FRAME_S*>(frame);
  if (f->codecType == KMR_CODEC_H263 || f->codecType == KMR_CODEC_H263PLUS) {
    mediatest::Unit u;
    for (int i = 0; i < fr->pieceCount; ++i) {
      u.bytes.insert(u.bytes.end(), fr->pieceData[i], fr->pieceData[i] + fr->pieceSizes[i]);
    }
    // Times are made up from the unit's index, 66 ms apart, and do not come from the RTP
    // timestamps.
    u.ptsUs = static_cast<int64_t>(f->units.size()) * 66000;
    f->units.push_back(std::move(u));
    return;
  }
  bool vcl = false;
  for (int i = 0; i < fr->pieceCount; ++i) {
    // An empty piece has no first byte for IsVcl to read.
    if (fr->pieceSizes[i] <= 0) continue;
    static const uint8_t kCode[4] = {0, 0, 0, 1};
    // Only a piece that opens a new unit gets a start code; later pieces of the same unit are
    // appended directly behind it.
    if (fr->newNal[i]) f->pending.insert(f->pending.end(), kCode, kCode + 4);
    f->pending.insert(f->pending.end(), fr->pieceData[i], fr->pieceData[i] + fr->pieceSizes[i]);
    vcl = vcl || IsVcl(f->codecType, fr->pieceData[i][0]);
  }
  if (!vcl) return;
  mediatest::Unit u;
  // Swapping with the empty vector hands over the bytes and clears pending for the next picture in
  // one step.
  u.bytes.swap(f->pending);
  u.ptsUs = static_cast<int64_t>(f->units.size()) * 66000;
  f->units.push_back(std::move(u));
}

}  // namespace

FakeSendData::FakeSendData(int codecType, bool withPacketizer) {
  codecInfo.type = codecType;
  if (!withPacketizer) return;
  RTP_PACK_PARAM_S param;
  std::memset(&param, 0, sizeof(param));
  param.kind = KindOf(codecType);
  param.maxPayload = 1200;
  // The packetizer works in this object's own buffer and calls back with this object's address. It
  // is therefore deleted in the destructor, while both still exist.
  param.buffer = m_work;
  param.bufferSize = sizeof(m_work);
  param.headerRoom = 12;
  m_packetizer = rtp_pack_create(&param, OnPacket, this);
}

FakeSendData::~FakeSendData() {
  if (m_packetizer) rtp_pack_delete(m_packetizer);
}

void FakeSendData::OnPacket(void*, RTP_PACK_NOTIFY_REASON_E reason, void* user, void* notice) {
  if (reason != RTP_PACK_NOTIFY_PACKET) return;
  FakeSendData* self = static_cast<FakeSendData*>(user);
  const RTP_PACK_NOTIFY_S* n = static_cast<const RTP_PACK_NOTIFY_S*>(notice);
  Payload p;
  // The payload is copied out of the packetizer's notice before the lock is taken, so the lock
  // covers only the append.
  p.bytes.assign(n->pPayload, n->pPayload + n->nLength);
  p.marker = n->nMarker != 0;
  p.cvo = n->cvo;
  p.captureMs = n->nTimestamp;
  p.sentTick = QOZGetTickCount();
  std::lock_guard<std::mutex> guard(self->m_lock);
  self->m_payloads.push_back(std::move(p));
}

std::vector<Payload> FakeSendData::Payloads() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_payloads;
}

void FakeSendData::ClearPayloads() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_payloads.clear();
}

size_t FakeSendData::FramesSent() {
  std::lock_guard<std::mutex> guard(m_lock);
  // A frame sent as several slices can carry more than one marker. Counting distinct capture times
  // among the marked packets makes it one frame.
  std::set<uint64_t> times;
  for (const Payload& p : m_payloads) {
    if (p.marker) times.insert(p.captureMs);
  }
  return times.size();
}

_stKMR_CodecInfo CodecInfo(int type, int width, int height, int fps, int bitrate, int gopLen,
                           int headerSpacing, int profile, int level, int constraintInfo) {
  _stKMR_CodecInfo info;
  std::memset(&info, 0, sizeof(info));
  std::strcpy(info.name, "test");
  info.type = type;
  info.payloadFormat = 100;
  info.fps = fps;
  info.bitrate = bitrate;
  info.gopLen = gopLen;
  info.imgWidth = width;
  info.imgHeight = height;
  info.headerSpacing = headerSpacing;
  info.profile = profile;
  info.level = level;
  info.constraintInfo = constraintInfo;
  return info;
}

const char* MimeOf(int codecType) {
  switch (codecType) {
    case KMR_CODEC_H265: return "video/hevc";
    case KMR_CODEC_H263:
    case KMR_CODEC_H263PLUS: return "video/3gpp";
    default: return "video/avc";
  }
}

std::vector<mediatest::Unit> Reassemble(int codecType, const std::vector<Payload>& payloads) {
  Frames frames{codecType, {}, {}};
  RTP_DEP_PARAM_S param;
  std::memset(&param, 0, sizeof(param));
  param.kind = KindOf(codecType);
  void* dep = rtp_dep_create(&param, OnFrame, &frames);
  if (!dep) return {};
  uint32_t seq = 1000;
  for (const Payload& p : payloads) {
    // The packet structure takes non-const pointers, so each payload is copied and the caller's
    // list stays unchanged.
    std::vector<uint8_t> bytes = p.bytes;
    RTP_PAY_MEM mem;
    std::memset(&mem, 0, sizeof(mem));
    mem.pay = bytes.data();
    mem.len = static_cast<int32_t>(bytes.size());
    // RTP sequence numbers have 16 bits, so the counter is masked and wraps from 65535 to 0.
    mem.seq = seq++ & 0xFFFF;
    // Milliseconds become ticks of the 90 kHz video clock: 1000 ms gives 90000. The cast keeps the
    // low 32 bits, as an RTP timestamp does.
    mem.ts = static_cast<uint32_t>(p.captureMs * 90);
    mem.ssrc = 0x1234;
    mem.marker = p.marker ? 1 : 0;
    mem.pt = 100;
    mem.packetLen = mem.len + 12;
    mem.packet = bytes.data();
    mem.cvo = 4;
    rtp_dep_put(dep, &mem);
  }
  // The depacketizer holds the address of the local frames, so it must be gone before this
  // function returns.
  rtp_dep_delete(dep);
  return frames.units;
}

mediatest::DecodeResult DecodeUnits(int codecType, int width, int height,
                                    const std::vector<mediatest::Unit>& units) {
  const char* mime = MimeOf(codecType);
  android::sp<android::AMessage> format = new android::AMessage();
  format->setString("mime", mime);
  format->setInt32("width", width);
  format->setInt32("height", height);
  format->setInt32("encoder", 0);
  format->setInt32("color-format", android::COLOR_FormatYUV420SemiPlanar);
  const bool h263 = codecType == KMR_CODEC_H263 || codecType == KMR_CODEC_H263PLUS;
  mediatest::Codec dec =
      mediatest::StartCodec(h263 ? "c2.android.h263.decoder" : mime, h263, false, format);
  if (!dec.codec) return {};
  mediatest::DecodeResult r = mediatest::Decode(dec, units);
  dec.codec->release();
  return r;
}

namespace {

std::mutex g_logLock;  // guards g_lines
std::vector<std::string> g_lines;

void LogSink(char* line) {
  std::lock_guard<std::mutex> guard(g_logLock);
  g_lines.emplace_back(line);
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

}  // namespace

// Old lines are cleared before the sink is installed, so a test finds only what was logged during
// its own capture.
LogCapture::LogCapture() {
  {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_lines.clear();
  }
  QOZSetDebugLevel(4);
  QOZSetEngineCallBack(LogSink);
}

LogCapture::~LogCapture() {
  QOZSetEngineCallBack(nullptr);
  QOZSetDebugLevel(2);
}

// Counts lines that contain the text; a line holding it twice still counts once.
int LogCapture::Count(const std::string& text) const {
  std::lock_guard<std::mutex> guard(g_logLock);
  int n = 0;
  for (const std::string& l : g_lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/enc_test_XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer ending in a
  // null byte. If it fails, m_path stays empty and the destructor removes nothing.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits the contents before their directory, which can only be removed when empty.
  // FTW_PHYS keeps symbolic links from being followed out of the tree.
  if (!m_path.empty()) nftw(m_path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Counts regular files directly inside dir, without descending; a directory that cannot be opened
// gives 0.
int CountFiles(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      struct stat st;
      if (stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++n;
    }
    closedir(d);
  }
  return n;
}

// Moves the virtual clock 1 ms for every 200 us or more of real time, so timed code runs at up to
// about five times normal speed.
ClockDriver::ClockDriver(uint64_t startMs) {
  QOZVirtualClockEnable(startMs);
  m_thread = std::thread([this] {
    while (!m_stop) {
      QOZVirtualClockAdvance(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
}

ClockDriver::~ClockDriver() {
  // The thread is stopped and joined before the clock is disabled, so it cannot advance a clock
  // that is no longer virtual.
  m_stop = true;
  m_thread.join();
  QOZVirtualClockDisable();
}

void CodecTest::SetUp() {
  android::media_testing::Reset();
  properties_testing::ClearAll();
}

void CodecTest::TearDown() {
  android::media_testing::Reset();
  properties_testing::ClearAll();
}

// Returns missing both when nothing was configured and when the newest configuration lacks the
// key.
int32_t CodecTest::LastConfigInt(const char* key, int32_t missing) {
  std::vector<android::media_testing::Record> log = android::media_testing::ConfigureLog();
  int32_t v = missing;
  if (!log.empty()) log.back().message->findInt32(key, &v);
  return v;
}

// accepted must not be null: it receives the index of each picture the encoder took, so callers
// can match decoded pictures to their sources. An empty result means that Init failed or the
// frames did not arrive in time.
mediatest::DecodeResult EncodeAndDecode(const _stKMR_CodecInfo& info, int frames,
                                        std::vector<int>* accepted) {
  FakeSendData send(info.type);
  {
    CMediaCodecEncoder encoder;
    encoder.setFpSendData(&send);
    if (encoder.Init(info) != 0) return {};
    for (int i = 0; i < frames; ++i) {
      std::vector<uint8_t> picture = mediatest::MovingPicture(info.imgWidth, info.imgHeight, i);
      _stInFrame f{1000 + i * 33, picture.data(), static_cast<uint32_t>(picture.size()), 0};
      if (encoder.EncodeFrame(f, nullptr, 0) == 0) accepted->push_back(i);
    }
    // Waits only for accepted frames, since a refused one never produces packets. The encoder is
    // destroyed at the end of this block, before the payloads are read.
    if (!WaitUntil([&] { return send.FramesSent() >= accepted->size(); })) return {};
  }
  return DecodeUnits(info.type, info.imgWidth, info.imgHeight, Reassemble(info.type, send.Payloads()));
}

// Builds one unit behind a four-byte start code: header 0x67, body 3 and fill 0xAA give 00 00 00
// 01 67 AA AA AA.
std::vector<uint8_t> Nal(std::initializer_list<uint8_t> header, size_t body, uint8_t fill) {
  std::vector<uint8_t> b(4 + header.size() + body, fill);
  b[0] = b[1] = b[2] = 0;
  b[3] = 1;
  size_t i = 4;
  for (uint8_t h : header) b[i++] = h;
  return b;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

int Recording::Callback(void* user, int, unsigned, unsigned size, unsigned char* data) {
  Recording* r = static_cast<Recording*>(user);
  std::lock_guard<std::mutex> guard(r->lock);
  r->pieces.emplace_back(data, data + size);
  return 0;
}

size_t Recording::Count() {
  std::lock_guard<std::mutex> guard(lock);
  return pieces.size();
}

bool WaitUntil(const std::function<bool()>& pred, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The condition is tested before the deadline, so one that already holds succeeds without
  // sleeping.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Looks through fragmentation to the type of the unit carried inside: H.264 type 28 and H.265 type
// 49 keep it in the fragment header, whose top bit marks the first fragment. For H.264, 7C 85
// gives type 5 and startsUnit true, while 7C 05 gives type 5 and false. A payload too short to
// read gives -1.
int PayloadNalType(int codecType, const Payload& p, bool* startsUnit) {
  *startsUnit = true;
  if (codecType == KMR_CODEC_H265) {
    if (p.bytes.size() < 3) return -1;
    const int t = (p.bytes[0] >> 1) & 0x3F;
    if (t != 49) return t;
    *startsUnit = (p.bytes[2] & 0x80) != 0;
    return p.bytes[2] & 0x3F;
  }
  if (p.bytes.size() < 2) return -1;
  const int t = p.bytes[0] & 0x1F;
  if (t != 28) return t;
  *startsUnit = (p.bytes[1] & 0x80) != 0;
  return p.bytes[1] & 0x1F;
}

}  // namespace enctest

// Sets just the fields that packetizing tests rely on, without Init, so no codec is started.
// Slices count as multiple only for H.264 with a positive headerSpacing.
void CMediaCodecEncoderTestPeer::Prepare(CMediaCodecEncoder& e, const _stKMR_CodecInfo& info) {
  e.m_codecInfo = info;
  e.m_current_fps = static_cast<uint32_t>(info.fps);
  e.m_init_fps = static_cast<uint32_t>(info.fps);
  e.m_bMultiSlice = info.type == KMR_CODEC_H264 && info.headerSpacing > 0;
}

void CMediaCodecEncoderTestPeer::SetFrame(CMediaCodecEncoder& e, const std::vector<uint8_t>& bytes) {
  // The previous buffer is freed first, so SetFrame can be called repeatedly on one encoder.
  Release(e);
  // The buffer is 16 bytes larger than the frame; those extra bytes are not filled in.
  e.m_outputBufSize = static_cast<uint32_t>(bytes.size() + 16);
  e.m_outputBuf = static_cast<uint8_t*>(QOZMallocEx(e.m_outputBufSize, "test", "SetFrame", __LINE__));
  std::memcpy(e.m_outputBuf, bytes.data(), bytes.size());
}

void CMediaCodecEncoderTestPeer::Release(CMediaCodecEncoder& e) {
  if (e.m_outputBuf) QOZMemFreeEx(e.m_outputBuf, "test", __LINE__);
  // Clearing the pointer makes a second Release harmless and keeps the encoder from using freed
  // memory.
  e.m_outputBuf = nullptr;
  e.m_outputBufSize = 0;
}
