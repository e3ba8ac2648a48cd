// Engine vocabulary: channel numbers, enumerations, records, listener
// interfaces, client callback types, return codes and event ids.
//
// Every enumeration is stored and passed as a 32-bit signed int. The records
// below cross the exported API and are copied whole between components, so
// their layouts are pinned by static_asserts at the end of this file.
#ifndef VE_HAL_KMRTYPES_H
#define VE_HAL_KMRTYPES_H

#include <cstddef>
#include <cstdint>

#include "norvelve/KMRClientTypes.h"

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

// The engine runs at most this many channels; a channel is an index 0..6 into
// every per-channel table. -1 stands for "no channel" (camera and preview
// events, the engine-wide CVO switch).
constexpr int KMR_MAX_CHANNEL = 7;
constexpr int KMR_NO_CHANNEL = -1;

inline bool KMR_IsValidChannel(int channel) {
    return channel >= 0 && channel < KMR_MAX_CHANNEL;
}

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

// Media direction of a channel (_KMR_CHANNEL_STATUS): norvelve/KMRClientTypes.h.

// Per-channel session kind chosen by the adapter from the IMS session id.
// Only type 1 may use the AI scaler; type 2 is push-to-talk.
enum KMR_SESSION_TYPE : int32_t {
    KMR_SESSION_TYPE_0 = 0,        // ids below 7
    KMR_SESSION_TYPE_DEFAULT = 1,  // ids 7..999, and the transport's default
    KMR_SESSION_TYPE_PTT = 2,      // ids 1000 and above
};

// Video input kind.
enum _KMR_INPUT_SRC : int32_t {
    KMR_INPUT_SRC_CAMERA = 0,
    KMR_INPUT_SRC_YUV_FILE = 1,
};

// Video codec ids, numbered like RTP payload types. 96 (MPEG-4) has no
// enumerator: only encoder and decoder initialisation accept it.
enum _KMR_CODEC_TYPE : int32_t {
    KMR_CODEC_H263 = 34,
    KMR_CODEC_H263PLUS = 103,
    KMR_CODEC_H264 = 105,
    KMR_CODEC_H265 = 98,
};
constexpr int KMR_CODEC_MPEG4_VALUE = 96;

// I-frame request method (last argument of KMR_QOSConfigure).
enum _VFU_TYPE : int32_t {
    KMR_VFU_PLI = 0,
    KMR_VFU_SLI = 1,
    KMR_VFU_RPSI = 2,
    KMR_VFU_FIR = 3,
};

// AVPF feedback mask bits (supportAVPFType of KMR_SetAVPFType); 0 while AVPF
// is off.
constexpr unsigned int KMR_AVPF_TRR_INT = 0x01;
constexpr unsigned int KMR_AVPF_GENERIC_NACK = 0x02;  // switches retransmission on
constexpr unsigned int KMR_AVPF_PLI = 0x04;
constexpr unsigned int KMR_AVPF_SLI = 0x08;
constexpr unsigned int KMR_AVPF_FIR = 0x10;
constexpr unsigned int KMR_AVPF_TMMBR = 0x20;
constexpr unsigned int KMR_AVPF_RPSI = 0x40;

// Result of KMR_GetPacketizeMode: 1 when the encoder's headerSpacing is
// non-zero (single NAL unit mode with a slice limit), 0 when it is 0.
enum _KMR_PACKETIZE_MODE : int32_t {
    KMR_PACKETIZE_MODE_0 = 0,
    KMR_PACKETIZE_MODE_1 = 1,
};

// Raw picture layout of YUV 4:2:0 pictures. The rotate and resize functions
// treat any other value as NV12; the capture path accepts NV12 and NV21 only.
enum _eRawDataType : int32_t {
    KMR_RAW_I420 = 1,
    KMR_RAW_NV12 = 7,
    KMR_RAW_NV21 = 8,
};

// Kind of a rate-control request from a transport (QosControlHandler).
enum _QOS_CONTROL_TYPE : int32_t {
    KMR_QOS_FRAMERATE = 0,         // value: fps, valid 1..30
    KMR_QOS_BITRATE = 1,           // value: bit/s
    KMR_QOS_IFRAME = 2,            // I-frame now
    KMR_QOS_RESOLUTION = 3,        // value: width, extra: height
    KMR_QOS_LOSS_LEVEL = 4,        // value: LongTermLossLevel
    KMR_QOS_FRAME_SKIP = 5,        // value: frames to skip
    KMR_QOS_PACKET_SIZE = 6,       // value: maximum bytes per RTP packet
    KMR_QOS_AI_DOWNSCALE = 7,      // value >= 1 allows, <= 0 forbids
    KMR_QOS_FORCED_GOP = 8,        // value: GoP length in seconds
};
constexpr int KMR_QOS_CONTROL_TYPE_MAX = KMR_QOS_FORCED_GOP;

// AI scaler event kind; 0 is the only one sent: the library-load task ended
// (also when loading failed).
enum _SCALER_EVENT_TYPE : int32_t {
    KMR_SCALER_EVENT_LOAD_DONE = 0,
};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Send-codec record, copied whole from the caller into the control manager,
// the sender slot and the encoder.
struct _stKMR_CodecInfo {
    char name[16];           // codec name for logs, at most 15 characters
    int32_t type;            // _KMR_CODEC_TYPE; 0 = no codec
    int32_t payloadFormat;   // RTP payload type of the sent stream
    int32_t fps;             // frames per second
    int32_t bitrate;         // bit/s
    int32_t gopLen;          // GoP length in frames
    int32_t imgWidth;        // pixels
    int32_t imgHeight;       // pixels
    int32_t headerSpacing;   // H.264 slice limit in bytes, 0 = no limit
    int32_t profile;
    int32_t level;           // H.265: plus 256 for the high tier
    int32_t constraintInfo;  // profile constraint flags
};

constexpr int KMR_H264_SPS_MAX = 67;
constexpr int KMR_H264_PPS_MAX = 256;
constexpr int KMR_H265_PS_MAX = 100;

// Receive-codec record, given to the control manager, the remote user and the
// decoder. Parameter sets are NAL units without start code.
struct _stKMR_DecoderProfile {
    int32_t codec;          // _KMR_CODEC_TYPE of the received stream
    uint8_t flag;           // kept and logged by the decoder only
    int32_t payloadFormat;  // RTP payload type of the received stream
    int32_t width;          // expected picture width
    int32_t height;         // expected picture height
    int32_t fps;            // expected frame rate
    uint8_t h264Sps[KMR_H264_SPS_MAX];
    int32_t h264SpsLen;
    uint8_t h264Pps[KMR_H264_PPS_MAX];
    int32_t h264PpsLen;
    uint8_t h265Vps[KMR_H265_PS_MAX];  // H.265 sets are carried, not read
    int32_t h265VpsLen;
    uint8_t h265Sps[KMR_H265_PS_MAX];
    int32_t h265SpsLen;
    uint8_t h265Pps[KMR_H265_PS_MAX];
    int32_t h265PpsLen;
};

// Region bounds carried with a capture frame; no one reads them and sources
// leave them zero.
struct _RegBounds {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// Orientation byte of a capture frame, in the CVO layout: rotation code in
// bits 0-1, bit 3 set for the back camera.
constexpr uint8_t KMR_CVO_ROTATION_MASK = 0x03;
constexpr uint8_t KMR_CVO_BACK_CAMERA = 0x08;

// One raw picture from a video source. The source owns the record and the
// picture memory; the receiver copies what it needs before CallBackCapture
// returns.
struct _stCaptureFrame {
    int64_t timestamp;     // capture time, ms of the time of day
    uint32_t size;         // bytes of picture data: width x height x 3/2
    uint32_t width;        // pixels
    uint32_t height;       // pixels
    void* pOwnerBuf;       // buffer the source allocated (may be null)
    uint8_t* pData;        // Y plane followed by the chroma plane
    _eRawDataType type;    // NV12 from camera, screen, still image; NV21 from file
    uint8_t orientation;   // CVO layout, see above
    int32_t extra;         // unused, left 0
    _RegBounds bounds;     // unused, left 0
};

// ---------------------------------------------------------------------------
// Listener interfaces (implemented by the control manager, in this base
// order). A component holds the listener as a plain pointer it does not own;
// null detaches it.
// ---------------------------------------------------------------------------

class KMRCaptureListener {
public:
    virtual ~KMRCaptureListener() {}
    // toRender non-zero: to the local preview; toEncode non-zero: to the
    // senders of all sending channels.
    virtual void CallBackCapture(_stCaptureFrame* frame, int toRender, int toEncode) = 0;
};

class KMRTransportListener {
public:
    virtual ~KMRTransportListener() {}
    virtual void QosControlHandler(int channel, _QOS_CONTROL_TYPE type, int value, int extra) = 0;
};

class KMRScalerListener {
public:
    virtual ~KMRScalerListener() {}
    virtual void ScalerEventHandler(int channel, _SCALER_EVENT_TYPE type) = 0;
};

// ---------------------------------------------------------------------------
// Client callback types (plain function pointers; the engine never frees
// anything through them)
// ---------------------------------------------------------------------------

// (user, event id, channel, p1, p2); channel -1 and values -1 carry no
// meaning; the result is ignored.
typedef int (*EngineEventCallback)(void* user, int event, int channel, int p1, int p2);
// (user, channel, tick in ms, size, encoded frame)
typedef int (*RecordingDataCallback)(void* user, int channel, unsigned int tickMs, unsigned int size,
                                     unsigned char* data);
// (bit rate, width, height, -1, -1)
typedef int (*QosReportCallback)(int bitrate, int width, int height, int unused1, int unused2);
// One finished log line.
typedef void (*EngineLogCallback)(char* line);

// ---------------------------------------------------------------------------
// Return codes of the KMR_* methods. Any other value is a code of the control
// manager or the transport passed on unchanged.
// ---------------------------------------------------------------------------

constexpr int KMR_OK = 0;
constexpr int KMR_FAIL = 1;
constexpr int KMR_ERR_INVALID_CHANNEL = 45;
constexpr int KMR_ERR_NO_CONTROL_MANAGER = 47;
constexpr int KMR_CREATE_CHANNEL_FAIL = -1;  // KMR_CreateChannel only

// Event ids of EngineEventCallback: norvelve/KMRClientTypes.h.

// ---------------------------------------------------------------------------
// Layouts that cross the exported API
// ---------------------------------------------------------------------------

static_assert(sizeof(int) == 4, "engine ints are 32-bit");
static_assert(sizeof(_KMR_CHANNEL_STATUS) == 4 && sizeof(KMR_SESSION_TYPE) == 4 &&
                  sizeof(_KMR_INPUT_SRC) == 4 && sizeof(_KMR_CODEC_TYPE) == 4 &&
                  sizeof(_VFU_TYPE) == 4 && sizeof(_KMR_PACKETIZE_MODE) == 4 &&
                  sizeof(_eRawDataType) == 4 && sizeof(_QOS_CONTROL_TYPE) == 4 &&
                  sizeof(_SCALER_EVENT_TYPE) == 4,
              "enumerations are passed as 32-bit ints");

static_assert(offsetof(_stKMR_CodecInfo, type) == 16, "codec info layout");
static_assert(offsetof(_stKMR_CodecInfo, headerSpacing) == 44, "codec info layout");
static_assert(offsetof(_stKMR_CodecInfo, constraintInfo) == 56, "codec info layout");
static_assert(sizeof(_stKMR_CodecInfo) == 60, "codec info layout");

static_assert(offsetof(_stKMR_DecoderProfile, flag) == 4, "decoder profile layout");
static_assert(offsetof(_stKMR_DecoderProfile, payloadFormat) == 8, "decoder profile layout");
static_assert(offsetof(_stKMR_DecoderProfile, fps) == 20, "decoder profile layout");
static_assert(offsetof(_stKMR_DecoderProfile, h264Sps) == 24, "decoder profile layout");
static_assert(offsetof(_stKMR_DecoderProfile, h264SpsLen) == 92, "decoder profile layout");
static_assert(offsetof(_stKMR_DecoderProfile, h264Pps) == 96, "decoder profile layout");
static_assert(offsetof(_stKMR_DecoderProfile, h264PpsLen) == 352, "decoder profile layout");
static_assert(offsetof(_stKMR_DecoderProfile, h265Vps) == 356, "decoder profile layout");
static_assert(offsetof(_stKMR_DecoderProfile, h265VpsLen) == 456, "decoder profile layout");
static_assert(offsetof(_stKMR_DecoderProfile, h265SpsLen) == 560, "decoder profile layout");
static_assert(offsetof(_stKMR_DecoderProfile, h265PpsLen) == 664, "decoder profile layout");
static_assert(sizeof(_stKMR_DecoderProfile) == 668, "decoder profile layout");

static_assert(sizeof(_RegBounds) == 16, "region bounds layout");
static_assert(offsetof(_stCaptureFrame, size) == 8, "capture frame layout");
static_assert(offsetof(_stCaptureFrame, height) == 16, "capture frame layout");
static_assert(offsetof(_stCaptureFrame, pOwnerBuf) == 24 || sizeof(void*) != 8, "capture frame layout");
static_assert(offsetof(_stCaptureFrame, pData) == 32 || sizeof(void*) != 8, "capture frame layout");
static_assert(offsetof(_stCaptureFrame, type) == 40 || sizeof(void*) != 8, "capture frame layout");
static_assert(offsetof(_stCaptureFrame, orientation) == 44 || sizeof(void*) != 8, "capture frame layout");
static_assert(offsetof(_stCaptureFrame, extra) == 48 || sizeof(void*) != 8, "capture frame layout");
static_assert(offsetof(_stCaptureFrame, bounds) == 52 || sizeof(void*) != 8, "capture frame layout");
static_assert(sizeof(_stCaptureFrame) == 72 || sizeof(void*) != 8, "capture frame layout");

#endif  // VE_HAL_KMRTYPES_H
