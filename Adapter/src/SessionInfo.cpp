/*
 * Holds the settings of one session as records of its own, filled from what the client passes in.
 * The codec setters update their record field by field, and a numeric value below 1 keeps the
 * earlier one. For receiving, built-in parameter sets chosen by picture size are stored first and
 * the client's own sets then replace them. An SRTP record is built completely before the old one
 * is deleted, so a refused or failed one changes nothing. Nothing here takes a lock, so the caller
 * must keep setters and readers apart.
 */
#include "SessionInfo.h"

#include <cstdlib>
#include <cstring>
#include <string.h>

#include "qoz/QozLog.h"

namespace {

struct H264Row {
    int width, height;
    // Only this many bytes of sps are used. Shorter sets are padded with zeros by the initialiser,
    // and the padding must not reach the decoder record.
    int spsLength;
    uint8_t sps[12];
};

// Searched by exact width and height, so both orientations need a row: 320 by 240 and 240 by 320
// have different bytes. A size without a row gets no built-in set.
const H264Row kH264Sets[] = {
    {320, 240, 8, {0x67, 0x42, 0x90, 0x0b, 0xe9, 0x02, 0x83, 0xf2}},
    {240, 320, 8, {0x67, 0x42, 0x80, 0x0c, 0xda, 0x0f, 0x0a, 0x64}},
    {640, 480, 9, {0x67, 0x42, 0x90, 0x0b, 0xe9, 0x01, 0x40, 0x7b, 0x20}},
    {480, 640, 9, {0x67, 0x42, 0x80, 0x16, 0xe9, 0x03, 0xc0, 0xa3, 0x20}},
    // Eight bytes of SPS followed directly by a 4-byte PPS, kept as one set.
    {288, 352, 12, {0x67, 0x42, 0x80, 0x0d, 0xda, 0x04, 0x82, 0xd9, 0x68, 0xce, 0x0d, 0x88}},
};
// Stored for whichever size matches, next to the SPS of that row.
const uint8_t kH264Pps[] = {0x68, 0xce, 0x06, 0xe2};

struct H265Row {
    int width, height;
    uint8_t level;  // the profile-tier-level byte the VPS and SPS carry
    // The full SPS is the 17 common bytes plus this many: 17 + 13 = 30 for 240 by 320, and 17 + 12
    // = 29 for 480 by 640.
    int tailLength;
    uint8_t tail[14];  // the SPS bytes after the common 17
};

// The first tail byte repeats the row's level. The SPS takes it from the tail and the VPS takes it
// from the level field, so the two have to be changed together.
const H265Row kH265Sets[] = {
    {240, 320, 0x3c, 13, {0x3c, 0xa0, 0x08, 0x08, 0x05, 0x07, 0x13, 0xe5, 0xae, 0xe4, 0xc9, 0x2e, 0xc8}},
    {320, 240, 0x3c, 13, {0x3c, 0xa0, 0x0a, 0x08, 0x04, 0x07, 0xc4, 0xe5, 0xae, 0xe4, 0xc9, 0x2e, 0xc8}},
    {480, 640, 0x5a, 12, {0x5a, 0xa0, 0x0f, 0x08, 0x02, 0x81, 0x65, 0xae, 0xe4, 0xc9, 0x2e, 0xc8}},
    {640, 480, 0x5a, 12, {0x5a, 0xa0, 0x05, 0x02, 0x01, 0xe1, 0x65, 0xae, 0xe4, 0xc9, 0x2e, 0xc8}},
    {768, 1024, 0x5d, 13, {0x5d, 0xa0, 0x06, 0x02, 0x00, 0x40, 0x16, 0x5a, 0xee, 0x4c, 0x92, 0xec, 0x80}},
    {1024, 768, 0x5d, 13, {0x5d, 0xa0, 0x02, 0x00, 0x80, 0x30, 0x16, 0x5a, 0xee, 0x4c, 0x92, 0xec, 0x80}},
    {960, 1280, 0x5d, 13, {0x5d, 0xa0, 0x07, 0x82, 0x00, 0x50, 0x16, 0x5a, 0xee, 0x4c, 0x92, 0xec, 0x80}},
    {1280, 960, 0x5d, 13, {0x5d, 0xa0, 0x02, 0x80, 0x80, 0x3c, 0x16, 0x5a, 0xee, 0x4c, 0x92, 0xec, 0x80}},
    {720, 960, 0x5d, 14, {0x5d, 0xa0, 0x05, 0xc2, 0x00, 0xf0, 0x71, 0x3e, 0x5a, 0xee, 0x4c, 0x92, 0xec, 0x80}},
    {960, 720, 0x5d, 14, {0x5d, 0xa0, 0x07, 0x82, 0x00, 0xb8, 0x7c, 0x4e, 0x5a, 0xee, 0x4c, 0x92, 0xec, 0x80}},
    {720, 1280, 0x5d, 14, {0x5d, 0xa0, 0x05, 0xc2, 0x00, 0x50, 0x1c, 0x4f, 0x96, 0xbb, 0x93, 0x24, 0xbb, 0x20}},
    {1280, 720, 0x5d, 14, {0x5d, 0xa0, 0x02, 0x80, 0x80, 0x2e, 0x1f, 0x13, 0x96, 0xbb, 0x93, 0x24, 0xbb, 0x20}},
    {1080, 1440, 0x5d, 14, {0x5d, 0xa0, 0x02, 0x20, 0x80, 0x16, 0x87, 0x2f, 0x96, 0xbb, 0x93, 0x24, 0xbb, 0x20}},
    {1440, 1080, 0x5d, 14, {0x5d, 0xa0, 0x02, 0xd0, 0x80, 0x11, 0x07, 0xcb, 0x96, 0xbb, 0x93, 0x24, 0xbb, 0x20}},
    {1080, 1920, 0x5d, 14, {0x5d, 0xa0, 0x02, 0x20, 0x80, 0x1e, 0x07, 0x2f, 0x96, 0xbb, 0x93, 0x24, 0xbb, 0x20}},
    {1920, 1080, 0x5d, 14, {0x5d, 0xa0, 0x03, 0xc0, 0x80, 0x11, 0x07, 0xcb, 0x96, 0xbb, 0x93, 0x24, 0xbb, 0x20}},
};
const uint8_t kH265SpsHead[17] = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                                  0xb0, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00};
// A pattern to copy: setRecvCodecInfo writes the level of the matching row into its own copy, so
// this constant stays the same for all sizes.
const uint8_t kH265Vps[23] = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                              0xb0, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00 /* level */, 0xac, 0x59};
const uint8_t kH265Pps[] = {0x44, 0x01, 0xc0, 0xf1, 0x80, 0x04, 0x20};
// Counted from 0. Inserting or removing a byte before it in kH265Vps means moving this index as
// well.
constexpr int kH265VpsLevelByte = 20;

// Copies a parameter set into a profile field of capacity bytes. One that
// does not fit is refused whole (a cut set would not decode) and the field
// keeps what it held.
void StoreSet(uint8_t* field, int32_t* fieldLength, int capacity, const uint8_t* set, int length,
              const char* what) {
    // No set given is not an error. This silent return is what lets a built-in set survive when
    // the client supplies none.
    if (!set || length <= 0) return;
    if (length > capacity) {
        VE_LOG(1, "[F#]%s of %d bytes does not fit in %d, not stored", what, length, capacity);
        return;
    }
    // Bytes of a longer earlier set may remain behind the new one, so readers must go by the
    // stored length and not by the size of the field.
    memcpy(field, set, static_cast<size_t>(length));
    *fieldLength = length;
}

// A wiped, freed copy of a key.
void DropKey(uint8_t*& key, uint32_t length) {
    // The pointer is tested before the length is used, so a record that has a length but no key
    // yet can still be destroyed.
    if (!key) return;
    // A plain memset just before free may be dropped by the optimiser; explicit_bzero is not, so
    // the key does not linger in the heap.
    explicit_bzero(key, length);
    free(key);
    key = nullptr;
}

// A copy of a key of the client's, null for an empty one.
uint8_t* CopyKey(const uint8_t* key, uint32_t length, bool* failed) {
    // Null with failed untouched means an empty key, null with failed set means that malloc gave
    // nothing. The flag is needed because the pointer alone cannot tell them apart.
    if (length == 0) return nullptr;
    uint8_t* copy = static_cast<uint8_t*>(malloc(length));
    if (!copy) {
        *failed = true;
        return nullptr;
    }
    memcpy(copy, key, length);
    return copy;
}

// A buffer of the record that its length says is there but is not.
bool Missing(const uint8_t* bytes, int64_t length) { return !bytes && length != 0; }

// Checks only the pair of buffers that the algorithm uses, so a missing send key does not matter
// for KIVO_SRTP_AES_GCM. A null buffer with length 0 passes as empty.
bool KeyMissing(const SrtpInfo& info) {
    if (info.algorithm == KIVO_SRTP_AES_GCM)
        return Missing(info.keyMaterial, info.keyMaterialLength) || Missing(info.randomValue, info.randomValueLength);
    return Missing(info.sendKey, info.sendKeyLength) || Missing(info.recvKey, info.recvKeyLength);
}

// Every field of the client's record but the two keys.
KivoSrtpCopy* CopyWithoutKeys(const SrtpInfo& info) {
    KivoSrtpCopy* copy = new KivoSrtpCopy();
    copy->sendCryptoSuite = info.sendCryptoSuite;
    copy->sendKeyLength = info.sendKeyLength;
    copy->recvCryptoSuite = info.recvCryptoSuite;
    copy->recvKeyLength = info.recvKeyLength;
    copy->algorithm = info.algorithm;
    copy->keyId = info.keyId;
    copy->keyType = info.keyType;
    copy->csId = info.csId;
    copy->recvCsId = info.recvCsId;
    copy->csbId = info.csbId;
    copy->keyMaterialLength = info.keyMaterialLength;
    copy->randomValueLength = info.randomValueLength;
    return copy;
}

// A client value of at least 1 replaces the field; any other keeps it and
// logs failure (a format that takes the kept value).
void TakeIfPositive(int32_t& field, int value, const char* failure) {
    // Zero and negative numbers count as not usable. With a field of 15, a value of 30 stores 30,
    // while 0 keeps 15 and logs 15.
    if (value >= 1) {
        field = value;
    } else {
        VE_LOG(1, failure, field);
    }
}

// Deletes one of the record's copies, announcing it, when there is one.
template <typename T>
void DeleteAnnounced(T*& record, const char* line) {
    if (!record) return;
    VE_LOG(1, "%s", line);
    delete record;
    record = nullptr;
}

}  // namespace

// Wipes and frees the two keys that CopyKey allocated. The stored lengths must still be those of
// the allocations, because they tell DropKey how much to clear.
KivoSrtpCopy::~KivoSrtpCopy() {
    DropKey(sendKey, sendKeyLength);
    DropKey(recvKey, recvKeyLength);
}

// The match is exact and case-sensitive: "H264" is found, "h264" is logged and gives 0. Both codec
// setters store that 0 as the type.
int KivoCodecType(const std::string& name) {
    if (name == "H264") return KMR_CODEC_H264;
    if (name == "H263PLUS") return KMR_CODEC_H263PLUS;
    if (name == "H263") return KMR_CODEC_H263;
    if (name == "H265") return KMR_CODEC_H265;
    VE_LOG(1, "[F#]Invalid codec name %s", name.c_str());
    return 0;
}

// The state manager starts at whatever the state pool holds for KIVO_STATE_INIT, so
// KivoStateManager::initStatePool has to have run by now.
SessionInfo::SessionInfo(int id)
    : mKSM(nullptr),
      mId(id),
      mChannelId(-1),
      mRtcpInterval(2000),
      mSendCodecInfo(nullptr),
      mRecvCodecInfo(nullptr),
      mConnectionInfo(nullptr),
      mQosInfo(nullptr),
      mSrtpInfo(nullptr),
      mSrtcpInfo(nullptr),
      mSrtpState(KIVO_SRTP_OFF) {
    VE_LOG(3, "KivoSessionInfo Constructor... %d", id);
    mKSM = new KivoStateManager(id);
}

// Makes no state manager: mKSM stays null, and code that is handed such a session must not use it
// for transitions. Deleting the null pointer in the destructor does nothing.
SessionInfo::SessionInfo()
    : mKSM(nullptr),
      mId(0),
      mChannelId(-1),
      mRtcpInterval(2000),
      mSendCodecInfo(nullptr),
      mRecvCodecInfo(nullptr),
      mConnectionInfo(nullptr),
      mQosInfo(nullptr),
      mSrtpInfo(nullptr),
      mSrtcpInfo(nullptr),
      mSrtpState(KIVO_SRTP_OFF) {}

// Every record was allocated by a setter of this object and is freed here, so pointers taken from
// a session are good only while it lives. Deleting the SRTP records also wipes the keys they own.
SessionInfo::~SessionInfo() {
    VE_LOG(3, "KivoSessionInfo Destructor Begin: %d", mId);
    DeleteAnnounced(mConnectionInfo, "KivoSessionInfo Destructor: delete Connection...");
    DeleteAnnounced(mSendCodecInfo, "KivoSessionInfo Destructor: delete SendCodec...");
    DeleteAnnounced(mRecvCodecInfo, "KivoSessionInfo Destructor: delete RecvCodec...");
    DeleteAnnounced(mQosInfo, "KivoSessionInfo Destructor: delete QosInfo...");
    DeleteAnnounced(mSrtpInfo, "KivoSessionInfo Destructor: delete SrtpInfo...");
    DeleteAnnounced(mSrtcpInfo, "KivoSessionInfo Destructor: delete SrtcpInfo...");
    VE_LOG(1, "KivoSessionInfo Destructor: delete mKSM... %d", mId);
    delete mKSM;
    VE_LOG(1, "KivoSessionInfo Destructor End: %d", mId);
}

// May be called again for a change in mid-session. Name, type and header spacing are always
// replaced, while the numeric fields keep their old value when the new one is below 1.
void SessionInfo::setSendCodecInfo(CodecInfo& codec) {
    if (!mSendCodecInfo) mSendCodecInfo = new _stKMR_CodecInfo();  // zero-filled
    _stKMR_CodecInfo& r = *mSendCodecInfo;
    memset(r.name, 0, sizeof(r.name));
    // At most one byte less than the field is copied, and the field was zeroed just before, so a
    // long name is cut but still terminated.
    strncpy(r.name, codec.name.c_str(), sizeof(r.name) - 1);
    r.type = KivoCodecType(codec.name);
    // The value is narrowed to 16 signed bits before the test: 96 passes, whereas 65535 turns into
    // -1 and so keeps the old format.
    TakeIfPositive(r.payloadFormat, static_cast<int16_t>(codec.sendPayloadType),
                   "[F#]Invaild codec payload format, set value %d");
    if (codec.fps >= 1) {
        r.fps = codec.fps;
        // The group length follows the frame rate, so at 15 fps it is 15 frames, one second of
        // video. Both change together or not at all.
        r.gopLen = codec.fps;
    } else {
        VE_LOG(1, "[F#]Invaild codec framerate, set value %d", r.fps);
    }
    if (codec.bitrate >= 1) {
        // The engine is given less than the agreed rate, and ids from 1000 upward give up more.
        // From 100000, session 5 gets 90000 and session 1000 gets 85000; the fraction is cut off.
        const double factor = mId < 1000 ? 0.9 : 0.85;
        r.bitrate = static_cast<int32_t>(codec.bitrate * factor);
        if (mId >= 1000) VE_LOG(3, "mId %d, mSendCodecInfo->bitrate %d", mId, r.bitrate);
    } else {
        VE_LOG(1, "[F#]Invaild codec bitrate, set value %d", r.bitrate);
    }
    TakeIfPositive(r.imgWidth, codec.width, "[F#]Invaild codec width, set value %d");
    TakeIfPositive(r.imgHeight, codec.height, "[F#]Invaild codec height, set value %d");
    // Packetization mode 1 gives 0; every other value, including one that was never set, gives
    // 1100.
    r.headerSpacing = codec.packetizationMode == 1 ? 0 : 1100;
    TakeIfPositive(r.profile, codec.profile, "[F#]Invaild codec profile, set value %d");
    TakeIfPositive(r.level, codec.level, "[F#]Invaild codec level, set value %d");
    TakeIfPositive(r.constraintInfo, codec.constraintInfo, "Invaild codec constraintInfo, set value %d");
}

// Fills the decoder's record. Parameter sets are handled for H264 and H265 only; with another
// codec name, the sets already in the record stay as they are.
void SessionInfo::setRecvCodecInfo(CodecInfo& codec) {
    if (!mRecvCodecInfo) mRecvCodecInfo = new _stKMR_DecoderProfile();  // zero-filled
    _stKMR_DecoderProfile& p = *mRecvCodecInfo;
    p.codec = KivoCodecType(codec.name);
    TakeIfPositive(p.payloadFormat, static_cast<int16_t>(codec.recvPayloadType),
                   "[F#]Invaild recv payloadFormat, set value %d");
    TakeIfPositive(p.height, codec.height, "[F#]Invaild recv height, set value %d");
    TakeIfPositive(p.width, codec.width, "[F#]Invaild recv width, set value %d");
    TakeIfPositive(p.fps, codec.fps, "[F#]Invaild fps set value %d");
    if (codec.name == "H264") {
        for (const H264Row& row : kH264Sets) {
            // Compares the client's size, not the one kept in the record. A call with width 0
            // keeps the old width but matches no row, so no built-in set is stored.
            if (row.width != codec.width || row.height != codec.height) continue;
            StoreSet(p.h264Sps, &p.h264SpsLen, KMR_H264_SPS_MAX, row.sps, row.spsLength, "SPS");
            StoreSet(p.h264Pps, &p.h264PpsLen, KMR_H264_PPS_MAX, kH264Pps, sizeof(kH264Pps), "PPS");
        }
        // Comes after the table so that the client's SPS and PPS win. Each is taken separately: if
        // only an SPS is given, the PPS stays the one already in the record.
        StoreSet(p.h264Sps, &p.h264SpsLen, KMR_H264_SPS_MAX, codec.sps, codec.spsLength, "SPS");
        StoreSet(p.h264Pps, &p.h264PpsLen, KMR_H264_PPS_MAX, codec.pps, codec.ppsLength, "PPS");
    } else if (codec.name == "H265") {
        for (const H265Row& row : kH265Sets) {
            if (row.width != codec.width || row.height != codec.height) continue;
            // The level is patched in a local copy, because the constant is shared by all
            // sessions.
            uint8_t vps[sizeof(kH265Vps)];
            memcpy(vps, kH265Vps, sizeof(vps));
            vps[kH265VpsLevelByte] = row.level;
            // Sized for the longest case, 17 + 14 = 31 bytes. Only the used part is stored, so the
            // unset end of the buffer for shorter tails is never read.
            uint8_t sps[sizeof(kH265SpsHead) + sizeof(row.tail)];
            memcpy(sps, kH265SpsHead, sizeof(kH265SpsHead));
            memcpy(sps + sizeof(kH265SpsHead), row.tail, static_cast<size_t>(row.tailLength));
            StoreSet(p.h265Vps, &p.h265VpsLen, KMR_H265_PS_MAX, vps, sizeof(vps), "VPS");
            StoreSet(p.h265Sps, &p.h265SpsLen, KMR_H265_PS_MAX, sps,
                     static_cast<int>(sizeof(kH265SpsHead)) + row.tailLength, "SPS");
            StoreSet(p.h265Pps, &p.h265PpsLen, KMR_H265_PS_MAX, kH265Pps, sizeof(kH265Pps), "PPS");
        }
        // The client's three sets again overwrite the built-in ones, each only when it is present
        // and fits.
        StoreSet(p.h265Vps, &p.h265VpsLen, KMR_H265_PS_MAX, codec.vps, codec.vpsLength, "VPS");
        StoreSet(p.h265Sps, &p.h265SpsLen, KMR_H265_PS_MAX, codec.sps, codec.spsLength, "SPS");
        StoreSet(p.h265Pps, &p.h265PpsLen, KMR_H265_PS_MAX, codec.pps, codec.ppsLength, "PPS");
    }
}

void SessionInfo::setConnectionInfo(ConnectionInfo& info) {
    if (!mConnectionInfo) mConnectionInfo = new ConnectionInfo();
    *mConnectionInfo = info;
}

void SessionInfo::setQosInfo(QosInfo& info) {
    if (!mQosInfo) mQosInfo = new QosInfo();
    *mQosInfo = info;
    // Whatever the client left in this field is not kept; the stored record has 0 here.
    mQosInfo->spare = 0;
}

// Builds a new record beside the old one. A null argument, a key missing for its length or a
// failed allocation returns early, and the session then keeps the record it had.
void SessionInfo::setSrtpInfo(SrtpInfo* info) {
    if (!info) return;
    // Must come before any copying: CopyKey reads as many bytes as the length says and does not
    // look for a null source itself.
    if (KeyMissing(*info)) {
        VE_LOG(1, "[F#]SRTP record refused: a key is missing for its length");
        return;
    }
    KivoSrtpCopy* copy = CopyWithoutKeys(*info);
    if (info->algorithm == KIVO_SRTP_AES_GCM) {
        VE_LOG(3, "AES GCM - SRTP Enabled ");
        copy->keyMaterial = info->keyMaterial;
        copy->randomValue = info->randomValue;
    } else {
        VE_LOG(3, "AES ICM - SRTP Enabled ");
        bool failed = false;
        copy->sendKey = CopyKey(info->sendKey, info->sendKeyLength, &failed);
        // Skipped once the first copy has failed, so the single flag covers both keys and one
        // cleanup is enough.
        if (!failed) copy->recvKey = CopyKey(info->recvKey, info->recvKeyLength, &failed);
        if (failed) {
            VE_LOG(1, "[F#]Malloc fail");
            delete copy;  // wipes and frees what was copied
            return;
        }
    }
    // Only reached with a complete copy, which is why the old record could be kept on the paths
    // above. Deleting null on the first call does nothing.
    delete mSrtpInfo;
    mSrtpInfo = copy;
}

// Keeps a record only for KIVO_SRTP_AES_GCM. Null and a refused record leave the current one in
// place, but a valid call with another algorithm removes it.
void SessionInfo::setSrtcpInfo(SrtpInfo* info) {
    if (!info) return;
    if (info->algorithm == KIVO_SRTP_AES_GCM) {
        if (KeyMissing(*info)) {
            VE_LOG(1, "[F#]SRTCP record refused: a key is missing for its length");
            return;
        }
        VE_LOG(3, "AES GCM - SRTCP Enabled ");
        KivoSrtpCopy* copy = CopyWithoutKeys(*info);
        // Overrides the value CopyWithoutKeys has just taken from the client, so this assignment
        // has to follow that call.
        copy->recvCsId = 255;
        copy->keyMaterial = info->keyMaterial;
        copy->randomValue = info->randomValue;
        delete mSrtcpInfo;
        mSrtcpInfo = copy;
        return;
    }
    VE_LOG(3, "AES ICM - SRTP Enabled, no need to set srtcp info");
    // A session that changes from GCM to another algorithm would otherwise go on showing the old
    // SRTCP record.
    delete mSrtcpInfo;
    mSrtcpInfo = nullptr;
}
