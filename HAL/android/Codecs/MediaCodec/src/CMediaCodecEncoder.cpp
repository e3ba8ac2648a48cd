// Encoder set-up: construction, Init (choosing and configuring the device
// encoder), DeInit, the expected frame sizes and the raw dumps.
#include "CMediaCodecEncoder.h"

#include <pthread.h>

#include <cstring>
#include <ctime>

#include "EngineThread.h"
#include "Utility.h"
#include "media/AString.h"
#include "media/MediaCodecConstants.h"
#include "media/MediaCodecInfo.h"
#include "media/MediaDefs.h"
#include "qoz/QozLog.h"

using android::AMessage;
using android::AString;
using android::sp;

namespace {

// Sets up and tears down a platform encoder in a fixed order. Init creates the codec, fills a
// format message from the codec record, configures and starts the codec, then allocates the work
// buffer and starts the output thread last. The profile, level and colour format found during
// creation feed the format, so those steps cannot be swapped. m_bIsInitialized divides the two
// ways back: failures before it holds are undone on the spot, while DeInit handles a finished
// set-up and waits for the output thread before it releases the codec that thread uses.
const char kTag[] = "HAL/android/Codecs/MediaCodec/src/MediaCodecEncoder";
constexpr int kOutputThreadPriority = 64;

// A zero divisor gives 0, so a frame rate of 0 or 1 in the size and time-step formulas yields 0
// instead of a division trap.
uint32_t Quotient(uint32_t a, uint32_t b) { return b ? a / b : 0; }

// Pairs a level number from the codec record with the MediaCodec constant that stands for it.
struct LevelEntry {
  int value;
  int constant;
};

// H.264 levels by the record's level_idc (11 depends on the constraint byte).
const LevelEntry kAvcLevels[] = {
    {10, 0x1},     {12, 0x8},     {13, 0x10},    {20, 0x20},    {21, 0x40},
    {30, 0x100},   {31, 0x200},   {32, 0x400},   {40, 0x800},   {41, 0x1000},
    {42, 0x2000},  {50, 0x4000},  {51, 0x8000},
};

// H.265 levels by the record's level (general_level_idc, plus 256 for the
// high tier).
const LevelEntry kHevcLevels[] = {
    {60, 0x4},          {63, 0x10},         {90, 0x40},        {93, 0x100},
    {120, 0x400},       {123, 0x1000},      {150, 0x4000},     {153, 0x10000},
    {156, 0x40000},     {180, 0x100000},    {183, 0x400000},   {186, 0x1000000},
    {286, 0x2},         {316, 0x8},         {319, 0x20},       {346, 0x80},
    {349, 0x200},       {376, 0x800},       {379, 0x2000},     {406, 0x8000},
    {409, 0x20000},     {412, 0x80000},     {436, 0x200000},   {439, 0x800000},
    {442, 0x2000000},
};

// Linear search in which a level missing from the table gets the caller's fallback. H.264 level 22
// takes this route: it has no row, and its fallback is AVCLevel22.
int LookUp(const LevelEntry* table, size_t count, int value, int fallback) {
  for (size_t i = 0; i < count; ++i) {
    if (table[i].value == value) return table[i].constant;
  }
  return fallback;
}

}  // namespace

// The caller owns the new object. No codec exists until Init is called on it.
CEncoder* CEncoder::createEncoderInstance() { return new CMediaCodecEncoder(); }

// The parameter-set caches have no initialiser in the class, so they are zeroed here. The board is
// read once and later steers the rate mode and the H.263 colour format.
CMediaCodecEncoder::CMediaCodecEncoder() {
  std::memset(m_vps, 0, sizeof(m_vps));
  std::memset(m_sps, 0, sizeof(m_sps));
  std::memset(m_pps, 0, sizeof(m_pps));
  m_nTargetBoard = getTargetBoard();
  VE_LOG(3, "CMediaCodecEncoder::CMediaCodecEncoder()");
}

CMediaCodecEncoder::~CMediaCodecEncoder() {
  VE_LOG(1, "CMediaCodecEncoder::~CMediaCodecEncoder()");
  // DeInit comes first because it waits for the output thread, which uses the maps and the codec
  // cleared below. On an object that was never initialised it returns at once.
  DeInit();
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_cvoMap.clear();
    m_captureTimeMap.clear();
  }
  m_outputFrameCount = 0;
  m_totalOutputBytes = 0;
  m_format.clear();
  m_looper.clear();
  m_codec.clear();
}

int CMediaCodecEncoder::Init(_stKMR_CodecInfo info) { return InitCodec(info, false); }

// Returns 0 on success and 1 on any failure. Each failing step leaves its own part undone before
// returning, because DeInit does nothing until m_bIsInitialized is set.
int CMediaCodecEncoder::InitCodec(const _stKMR_CodecInfo& info, bool restart) {
  VE_LOG(1, "CMediaCodecEncoder::Init");
  // A second Init would overwrite the codec, buffer and event still used by the running output
  // thread, so DeInit has to come first.
  if (m_bIsInitialized) {
    VE_LOG_HOOK("[F#]In Encoder Init, this function can not be called after encoder initialization.");
    return 1;
  }
  // Counters and cached parameter sets start afresh for each codec, also on a restart.
  // m_firstOutputTick at 0 stands for no output so far.
  m_outputFrameCount = 0;
  m_vpsLen = m_spsLen = m_ppsLen = 0;
  m_totalOutputBytes = 0;
  m_firstOutputTick = 0;
  {
    std::lock_guard<std::mutex> guard(m_controlMutex);
    m_codecInfo = info;
    if (!restart) m_baseBitrate = static_cast<uint32_t>(info.bitrate);
  }
  m_sentBitrate = static_cast<uint32_t>(info.bitrate);

  const char* mime = MimeOf(info.type);
  if (!mime) {
    VE_LOG_HOOK("[F#]In Encoder Init, Unsupported Codec : %d", info.type);
    return 1;
  }
  // CreateCodec drops its looper itself when it fails, so no FailInit is needed here, and
  // StartCodec below calls FailInit on its own.
  if (!CreateCodec(mime)) return 1;
  BuildFormat(mime);
  if (StartCodec() != 0) return 1;
  VE_LOG_HOOK(
      "[P#] bitrate:%d,colorFormat:0x%x,Profile:%d,Level:%d,mime:%s,width:%d,height:%d,fps:%d,"
      "MultiSlice:%d",
      info.bitrate, m_colorFormat, m_profile, m_level, mime, info.imgWidth, info.imgHeight, info.fps,
      m_bMultiSlice);
  // m_init_fps must be set before ArmOutputSide, whose SetExpectedBits divides by it.
  m_init_fps = static_cast<uint32_t>(info.fps);
  m_current_fps = static_cast<uint32_t>(info.fps);
  m_outputBufSize = 10240;
  m_outputBuf = static_cast<uint8_t*>(QOZMallocEx(m_outputBufSize, kTag, "Init", __LINE__));
  if (!m_outputBuf) {
    m_outputBufSize = 0;
    VE_LOG_HOOK("[F#]m_outputBuf is null");
    FailInit();
    return 1;
  }
  if (GetDumpPropertyValue() & KMR_DUMP_ENCODER) InitEncoderDump(info.type);
  // Last step, since it starts the thread that works with the buffer and dump files made above.
  // When it fails the initialised flag is false again and DeInit would return early, so the buffer
  // is freed here.
  if (!ArmOutputSide()) {
    QOZMemFreeEx(m_outputBuf, kTag, __LINE__);
    m_outputBuf = nullptr;
    m_outputBufSize = 0;
    FailInit();
    return 1;
  }
  VE_LOG(1, "CMediaCodecEncoder::Init end");
  return 0;
}

// Null marks a type that cannot be encoded, and InitCodec stops on it before anything has been
// created.
const char* CMediaCodecEncoder::MimeOf(int type) {
  switch (type) {
    case KMR_CODEC_MPEG4_VALUE:
      return android::MEDIA_MIMETYPE_VIDEO_MPEG4;
    case KMR_CODEC_H265:
      VE_LOG(3, "In Encoder Init, H265/HEVC is selected");
      return android::MEDIA_MIMETYPE_VIDEO_HEVC;
    case KMR_CODEC_H263:
    case KMR_CODEC_H263PLUS:
      VE_LOG(3, "In Encoder Init, H263 is selected");
      return android::MEDIA_MIMETYPE_VIDEO_H263;
    case KMR_CODEC_H264:
      VE_LOG(3, "In Encoder Init, H264 is selected");
      return android::MEDIA_MIMETYPE_VIDEO_AVC;
    default:
      return nullptr;
  }
}

// Leaves a running looper, the codec handle, the colour format and the profile and level for
// BuildFormat.
bool CMediaCodecEncoder::CreateCodec(const char* mime) {
  m_looper = new android::ALooper();
  m_looper->setName("video_enc_looper");
  // The looper runs on a thread of its own, not on the caller's, and has to be running before the
  // codec posts its messages to it.
  if (m_looper->start(false, false, 0) != android::OK) {
    VE_LOG_HOOK("[F#]In Encoder Init, looper start failed");
    m_looper.clear();
    return false;
  }
  android::status_t createStatus = android::OK;
  // The true asks for an encoder rather than a decoder of this type.
  sp<android::MediaCodec> codec =
      android::MediaCodec::CreateByType(m_looper, AString(mime), true, &createStatus, -1, -1);
  if (!codec) {
    // No device encoder for the type: nothing further can be set up.
    VE_LOG_HOOK("[F#]In Encoder Init, no encoder for %s (%d)", mime, createStatus);
    m_looper.clear();
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(m_controlMutex);
    m_codec = codec;
  }
  AString name;
  // Codec2 components have names that begin with "c2.". SetRateControlMode needs to know this, as
  // they are given other rate keys than OMX components. A name that cannot be read counts as not
  // Codec2.
  m_bIsC2 = m_codec->getName(&name) == android::OK && !name.empty() && name.startsWithIgnoreCase("c2.");
  // The default has to be in place before ChooseProfileAndLevel, which may replace it with the
  // planar format.
  m_colorFormat = android::COLOR_FormatYUV420SemiPlanar;
  const _stKMR_CodecInfo& info = m_codecInfo;
  VE_LOG(1, "In Encoder Init, type %d, profile %d, level %d, constraintInfo %d, c2 %d", info.type,
         info.profile, info.level, info.constraintInfo, m_bIsC2);
  ChooseProfileAndLevel();
  return true;
}

void CMediaCodecEncoder::BuildFormat(const char* mime) {
  const _stKMR_CodecInfo& info = m_codecInfo;
  const int32_t fps = info.fps;
  m_format = new AMessage();
  m_format->setString("mime", mime);
  m_format->setInt32("width", info.imgWidth);
  m_format->setInt32("height", info.imgHeight);
  // StartCodec passes configure no flags, so this entry is what tells the codec to act as an
  // encoder.
  m_format->setInt32("encoder", 1);
  m_format->setInt32("color-format", m_colorFormat);
  // Stride and slice height equal the picture size, which asks for planes without padding.
  m_format->setInt32("stride", info.imgWidth);
  m_format->setInt32("slice-height", info.imgHeight);
  m_format->setInt32("bitrate", info.bitrate);
  m_format->setInt32("frame-rate", fps);
  m_format->setInt32("sample-rate", fps);
  // The interval is in whole seconds: a GoP of 60 pictures at 20 fps gives 3. A frame rate of 0
  // gives 0 instead of dividing.
  m_format->setInt32("i-frame-interval", fps ? info.gopLen / fps : 0);
  m_format->setInt32("profile", m_profile);
  m_format->setInt32("level", m_level);
  m_format->setInt32("VideoMinQP_I", 2);
  m_format->setInt32("VideoMinQP_P", 2);
  m_format->setInt32("VideoMinQP_B", 2);
  m_format->setInt32("VideoMaxQP_I", 51);
  m_format->setInt32("VideoMaxQP_P", 51);
  m_format->setInt32("VideoMaxQP_B", 51);
  VE_LOG(1, "In Encoder Init, minQP I = %d P = %d B = %d, maxQP I = %d P = %d B = %d, GOP Size :%d", 2,
         2, 2, 51, 51, 51, info.gopLen);
  // Slicing by size is asked for with H.264 only. The spacing is multiplied by 8 because OMX
  // counts it in bits, so 1000 becomes 8000.
  m_bMultiSlice = info.type == KMR_CODEC_H264 && info.headerSpacing > 0;
  if (m_bMultiSlice) {
    m_format->setInt32("nResynchMarkerSpacing_size", info.headerSpacing * 8);
    VE_LOG(1, "packetizationMode:%d", info.headerSpacing);
  }
  // When this is skipped no rate mode is put in the format, and m_bDynamicRateAllowed keeps the
  // value it had.
  if (info.type != KMR_CODEC_H263 && !isSoftPhone()) SetRateControlMode();
}

// The chain stops at the first call that fails. Its order is fixed, as start needs a configured
// codec and the buffer lists exist only after start.
int CMediaCodecEncoder::StartCodec() {
  const char* failure = nullptr;
  if (m_codec->configure(m_format, nullptr, nullptr, 0) != android::OK) {
    failure = "[F#]In Encoder Init, configure failed!!";
  } else if (m_codec->start() != android::OK) {
    failure = "[F#]In Encoder Init, Start Failed";
  } else if (m_codec->getInputBuffers(&m_inputBuffers) != android::OK) {
    failure = "[F#]In Encoder Init, getInputBuffers Failed";
  } else if (m_codec->getOutputBuffers(&m_outputBuffers) != android::OK) {
    failure = "[F#]In Encoder Init, getOutputBuffers Failed";
  }
  if (!failure) return 0;
  VE_LOG_HOOK("%s", failure);
  FailInit();
  return 1;
}

bool CMediaCodecEncoder::ArmOutputSide() {
  // DeInit knows the output thread has stopped using this object only by
  // its end event: without one no thread is started.
  m_hEndEvent = QOZCreateEventEx(kTag, __LINE__);
  if (m_hEndEvent == QOZ_INVALID_HANDLE) {
    VE_LOG_HOOK("[F#]In Encoder Init, end event not created");
    return false;
  }
  // The event must be unset before the thread starts, or DeInit's wait could end while the thread
  // still runs.
  QOZResetEvent(m_hEndEvent);
  const _stKMR_CodecInfo& info = m_codecInfo;
  const int fps = info.fps;
  {
    std::lock_guard<std::mutex> guard(m_controlMutex);
    m_bIsInitialized = true;
  }
  m_nInitForceIFrame = 0;
  // The countdown is the GoP less one second of pictures, at most three seconds. At 15 fps a GoP
  // of 30 gives 15, and one of 150 gives 135, cut to 45. A GoP of one second or less leaves it at
  // 0.
  if (info.gopLen > fps) {
    m_nInitForceIFrame = info.gopLen - fps;
    if (m_nInitForceIFrame > 3 * fps) m_nInitForceIFrame = 3 * fps;
  }
  m_nextPts = 0;
  m_outputCvo = 0;
  m_rateCheckTick = 0;
  m_bRateCheckStarted = false;
  // The step between pictures is in microseconds but cut to whole milliseconds: 15 fps gives 1000
  // / 15 = 66, hence 66000.
  m_ptsStep = Quotient(1000, static_cast<uint32_t>(fps)) * 1000;
  m_outputBitsWindow.clear();
  {
    std::lock_guard<std::mutex> guard(m_controlMutex);
    SetExpectedBits();
  }
  // Set before the thread is created, so that the thread cannot find the run flag still false from
  // an earlier stop.
  m_bIsRun = true;
  if (StartOutputThread()) return true;
  // Without its output thread the encoder would take pictures and never
  // send them.
  VE_LOG_HOOK("[F#]In Encoder Init, output thread creation failed");
  // Undoes what was armed above, so that a later DeInit neither waits for a thread that never ran
  // nor deletes the event twice. The codec and the work buffer are left to InitCodec.
  m_bIsRun = false;
  {
    std::lock_guard<std::mutex> guard(m_controlMutex);
    m_bIsInitialized = false;
  }
  if (m_hEndEvent != QOZ_INVALID_HANDLE) QOZDeleteEvent(m_hEndEvent);
  m_hEndEvent = QOZ_INVALID_HANDLE;
  return false;
}

// Clean-up for a set-up that stopped after the codec was created. The handle is copied under the
// lock and released outside it, so control calls are not held up by the release. The dump pointers
// are nulled so that a later close skips them.
void CMediaCodecEncoder::FailInit() {
  sp<android::MediaCodec> codec;
  {
    std::lock_guard<std::mutex> guard(m_controlMutex);
    codec = m_codec;
  }
  if (codec) codec->release();
  m_looper.clear();
  if (m_pInputDump) fclose(m_pInputDump);
  if (m_pOutputDump) fclose(m_pOutputDump);
  m_pInputDump = m_pOutputDump = nullptr;
}

bool CMediaCodecEncoder::StartOutputThread() {
  // The thread gets a bare pointer to this object, so the object must outlive it. The stored
  // result is what makes DeInit wait.
  m_bThreadStarted = StartEngineThread("EncOutThread", EncOutThread, this, kOutputThreadPriority, true, nullptr);
  return m_bThreadStarted;
}

// Translates the record's standard profile and level numbers into MediaCodec constants. It needs
// m_codec already set, because the H.263 branch queries the codec's capabilities.
void CMediaCodecEncoder::ChooseProfileAndLevel() {
  const _stKMR_CodecInfo& info = m_codecInfo;
  switch (info.type) {
    case KMR_CODEC_H264:
      switch (info.profile) {
        case 66: m_profile = android::AVCProfileBaseline; break;
        case 77: m_profile = android::AVCProfileMain; break;
        case 88: m_profile = android::AVCProfileExtended; break;
        // Any other profile, such as 100 (High), is encoded as Baseline.
        default:
          m_profile = android::AVCProfileBaseline;
          VE_LOG(1, "In Encoder Init, not supported profile %d", info.profile);
          break;
      }
      // H.264 writes level 1b in these profiles as level 11 with constraint_set3_flag, the 0x10
      // bit of the constraint byte, so the number alone cannot tell 1b from 1.1.
      if (info.level == 11) {
        if (info.constraintInfo & 0x10) {
          m_level = android::AVCLevel1b;
          VE_LOG(3, "In Encoder Init, 90: ConstraintInfo & 0x10:%d", info.constraintInfo & 0x10);
        } else {
          m_level = android::AVCLevel11;
          VE_LOG(3, "In Encoder Init, 80: ConstraintInfo & 0x10:%d", info.constraintInfo & 0x10);
        }
      } else {
        m_level = LookUp(kAvcLevels, sizeof(kAvcLevels) / sizeof(kAvcLevels[0]), info.level,
                         android::AVCLevel22);
      }
      break;
    case KMR_CODEC_H265:
      m_profile = info.profile == 2 ? android::HEVCProfileMain10 : android::HEVCProfileMain;
      // The tier is part of the number: 93 finds 0x100, while 93 + 256 = 349 finds 0x200. An
      // unlisted level falls back to Main tier level 1.
      m_level = LookUp(kHevcLevels, sizeof(kHevcLevels) / sizeof(kHevcLevels[0]), info.level,
                       android::HEVCMainTierLevel1);
      break;
    case KMR_CODEC_H263:
    case KMR_CODEC_H263PLUS:
      // On this board the planar format is chosen only if the codec lists it for H.263. If a query
      // fails or the format is absent, the semi-planar default stays.
      if (m_nTargetBoard == KMR_BOARD_MEDIATEK) {
        sp<android::MediaCodecInfo> codecInfo;
        if (m_codec->getCodecInfo(&codecInfo) == android::OK && codecInfo) {
          sp<android::MediaCodecInfo::Capabilities> caps =
              codecInfo->getCapabilitiesFor(android::MEDIA_MIMETYPE_VIDEO_H263);
          if (caps) {
            android::Vector<uint32_t> formats;
            caps->getSupportedColorFormats(&formats);
            for (size_t i = 0; i < formats.size(); ++i) {
              if (formats[i] == static_cast<uint32_t>(android::COLOR_FormatYUV420Planar)) {
                m_colorFormat = android::COLOR_FormatYUV420Planar;
              }
            }
          }
        }
        VE_LOG(1, "MTK Enc colorFormat : 0x%x", m_colorFormat);
      }
      m_profile = android::H263ProfileBaseline;
      m_level = android::H263Level10;
      break;
    default:  // MPEG-4 keeps the previous values
      break;
  }
}

// Picks the constant-bit-rate setting by board, component kind and GoP length. The tests run in
// order of precedence, so the one-second GoP case below applies only to boards not already
// handled. m_bDynamicRateAllowed is set on each path.
void CMediaCodecEncoder::SetRateControlMode() {
  const _stKMR_CodecInfo& info = m_codecInfo;
  // GoP length in whole seconds, rounded down: at 15 fps, GoPs of 15 to 29 pictures all give 1.
  const int q = info.fps ? info.gopLen / info.fps : 0;
  const int board = m_nTargetBoard;
  const bool mediatekLike = board == KMR_BOARD_MEDIATEK || board == KMR_BOARD_UNISOC;
  auto mode = [this](int value) { m_format->setInt32("bitrate-mode", value); };
  if (mediatekLike) {
    mode(android::BITRATE_MODE_CBR);
    VE_LOG(1, "In Encoder Init (mediatek), bitrate-mode -> OMX_Video_ControlRateConstant");
    m_bDynamicRateAllowed = true;
    return;
  }
  if (board == KMR_BOARD_OWN) {
    // A Codec2 component on this board gets a vendor key in place of bitrate-mode.
    if (m_bIsC2) {
      m_format->setInt32("vendor.nvl-enc-output.vt-call.value", 1);
      if (q == 1) {
        VE_LOG(1, "In Encoder Init, c2 bitrate-mode -> VTCallCBR, (gop/fps==1)");
      } else {
        VE_LOG(1, "In Encoder Init, c2 bitrate-mode -> VTCallCBR");
      }
    } else {
      mode(android::BITRATE_MODE_VENDOR_VT_CBR);
      if (q == 1) {
        VE_LOG(1, "In Encoder Init, bitrate-mode -> OMX_Video_ControlRateConstantVTCall, (gop/fps==1)");
      } else {
        VE_LOG(1, "In Encoder Init, bitrate-mode -> 0x7F000001, modified CBR mode");
      }
    }
    m_bDynamicRateAllowed = true;
    return;
  }
  if (q == 1) {
    if (m_bIsC2) {
      mode(android::BITRATE_MODE_CBR);
      VE_LOG(1, "In Encoder Init, c2 bitrate-mode -> 2, modified CBR mode, (gop/fps==1)");
    } else {
      m_format->setString("user-meta-data-string", "ims/encoder/setcbrvt");
      VE_LOG(1, "In Encoder Init, bitrate-mode -> Previous setting");
    }
    // The Qualcomm encoder keeps a one-second GoP in its own rate mode.
    m_bDynamicRateAllowed = board != KMR_BOARD_QUALCOMM;
    return;
  }
  // Only Codec2 on Qualcomm takes the standard CBR value here. Every other combination that gets
  // this far uses the vendor call mode.
  if (board == KMR_BOARD_QUALCOMM && m_bIsC2) {
    mode(android::BITRATE_MODE_CBR);
    VE_LOG(1, "In Encoder Init, c2 bitrate-mode -> 2, modified CBR mode");
  } else {
    mode(android::BITRATE_MODE_VENDOR_VT_CBR);
    VE_LOG(1, "In Encoder Init, bitrate-mode -> 0x7F000001, modified CBR mode");
  }
  m_bDynamicRateAllowed = true;
}

// Stops the output thread, logs the session's rates, then releases everything. The order matters:
// nothing the thread uses may go before its end event has arrived.
int CMediaCodecEncoder::DeInit() {
  VE_LOG(1, "CMediaCodecEncoder::DeInit");
  // Makes a repeated call harmless, including the one from the destructor after an explicit
  // DeInit.
  if (!m_bIsInitialized) {
    VE_LOG(1, "In Encoder DeInit, this function can be called after encoder initialization.");
    return 1;
  }
  // Taken before the wait, so that the time the thread needs to finish does not lower the logged
  // rates.
  const uint64_t tick = QOZGetTickCount();
  m_bIsRun = false;
  // The thread is waited for whenever one was started, also when it has not
  // yet marked itself running: it uses this object until it sets the event.
  if (m_bThreadStarted && m_hEndEvent != QOZ_INVALID_HANDLE) {
    // Waits without a time limit and without holding m_controlMutex, so a thread that needs that
    // lock to finish can still get it.
    QOZWaitEventTimeoutEx(m_hEndEvent, QOZ_WAIT_FOREVER, kTag, __LINE__);
    VE_LOG(1, "check End event");
  }
  m_bThreadStarted = false;
  // The output thread notes the first output: read once it has ended. An
  // output that came after the stop's tick counts no time.
  const uint64_t first = m_firstOutputTick;
  const uint64_t elapsed = first <= tick ? tick - first : 0;
  // Ticks are milliseconds: 300 frames in 20000 ms log 15 frames per second, and 1000000 bytes in
  // that time log 400000 bits per second. With no output both totals are 0, and so are both rates.
  const unsigned long efps =
      elapsed ? static_cast<uint32_t>(m_outputFrameCount * 1000u) / elapsed : 0;
  const unsigned long ebps = elapsed ? m_totalOutputBytes * 8000u / elapsed : 0;
  VE_LOG_HOOK("[S#] EFPS:%lu, EBPS:%lu", efps, ebps);
  sp<android::MediaCodec> codec;
  {
    std::lock_guard<std::mutex> guard(m_controlMutex);
    // The flag drops under the lock before the codec is released, so a control call that checks it
    // under the same lock does not start on a codec about to go.
    m_bIsInitialized = false;
    codec = m_codec;
  }
  if (codec) codec->release();
  m_looper.clear();
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_cvoMap.clear();
    m_captureTimeMap.clear();
  }
  QOZMemFreeEx(m_outputBuf, kTag, __LINE__);
  m_outputBuf = nullptr;
  m_outputBufSize = 0;
  m_nInitForceIFrame = 0;
  // The event can be deleted only now, after the wait above has seen the thread set it.
  if (m_hEndEvent != QOZ_INVALID_HANDLE) QOZDeleteEvent(m_hEndEvent);
  m_hEndEvent = QOZ_INVALID_HANDLE;
  DeInitEncoderDump();
  VE_LOG(1, "Exit");
  return 0;
}

// Caller holds m_controlMutex (or is the only thread that can reach the
// record, as in Init).
int CMediaCodecEncoder::SetExpectedBits() {
  // Example for 384000 bit/s at 15 fps: base is 3072000 / 15 = 204800, shifted right by 3 to
  // 25600, the plain bits per frame.
  const uint32_t b = static_cast<uint32_t>(m_codecInfo.bitrate);
  const uint32_t f = m_init_fps;
  const int level = m_longTermLossLevel;
  const uint32_t base = Quotient(b * 8u, f) >> 3;
  // In the same example 384000 * 13 * 4 / 14 / 15 is 95085, shifted to 11885, and five quarters of
  // that is 14856. At 1 fps the divisor f - 1 is 0, so the result is 0.
  const uint32_t p = ((Quotient(Quotient(b * (f - 2u) * 4u, f - 1u), f) >> 3) * 5u) >> 2;
  uint32_t i;
  // The I-frame allowance shrinks as the loss level rises. A base of 25600 gives 32000 up to level
  // 2, 20480 at 3, 15360 at 4 and 10880 above that.
  if (level <= 2) {
    i = (base * 5u) >> 2;
  } else if (level == 3) {
    i = base * 4u / 5u;
  } else if (level == 4) {
    i = base * 3u / 5u;
  } else {
    i = base * 17u / 40u;
  }
  m_expectedIBits = i;
  m_expectedPBits = p;
  VE_LOG(1, "(I: %d P: %d)", static_cast<int>(i), static_cast<int>(p));
  return 0;
}

void CMediaCodecEncoder::InitEncoderDump(int codecType) {
  QOZTimeVal now;
  QOZGetTimeOfDay(&now);
  const time_t seconds = static_cast<time_t>(now.tv_sec);
  struct tm local {};
  localtime_r(&seconds, &local);
  // Closes dumps still open from an earlier call, whose handles would be lost when the new ones
  // are stored. It also leaves both pointers null if no directory can be made below.
  DeInitEncoderDump();
  char directory[64] = {0};
  if (!MakeDynamicDumpDirectory(directory, sizeof(directory))) return;
  char inputName[100];
  char outputName[100];
  // Time and picture size go into the name: a 640x480 encoder started at 09:05:07 writes
  // 090507_Encoder_Input_640x480.yuv. Raw video has no header, so the size is needed to play it.
  snprintf(inputName, sizeof(inputName), "%s%02d%02d%02d_Encoder_Input_%dx%d.yuv", directory,
           local.tm_hour, local.tm_min, local.tm_sec, m_codecInfo.imgWidth, m_codecInfo.imgHeight);
  // Types other than H.263 and H.265 keep this name, MPEG-4 included.
  const char* outputFormat = "%s%02d%02d%02d_Encoder_Output.h264";
  if (codecType == KMR_CODEC_H263 || codecType == KMR_CODEC_H263PLUS) {
    outputFormat = "%s%02d%02d%02d_Encoder_Output.h263";
  } else if (codecType == KMR_CODEC_H265) {
    outputFormat = "%s%02d%02d%02d_Encoder_Output.h265";
  }
  snprintf(outputName, sizeof(outputName), outputFormat, directory, local.tm_hour, local.tm_min,
           local.tm_sec);
  m_pOutputDump = QOZFileOpen(outputName, "wb+");
  m_pInputDump = QOZFileOpen(inputName, "wb+");
  // A failed open is only logged and encoding goes on. One file may be open without the other,
  // which is why each pointer is tested separately on closing.
  if (!m_pOutputDump || !m_pInputDump) VE_LOG(1, "Encoder dump file open failed");
}

// Can be called at any time, also twice, since closed files are set to null.
void CMediaCodecEncoder::DeInitEncoderDump() {
  if (m_pInputDump) fclose(m_pInputDump);
  if (m_pOutputDump) fclose(m_pOutputDump);
  m_pInputDump = nullptr;
  m_pOutputDump = nullptr;
}
