// The adapter's record of one IMS session: its state machine, its engine
// channel, and its own copies of the client's records, the codec record
// turned into the engine's send and receive codec records.
#ifndef ADAPTER_SESSIONINFO_H
#define ADAPTER_SESSIONINFO_H

#include <mutex>

#include "KMRTypes.h"
#include "KivoState.h"
#include "norvelve/KivoRecords.h"

// The engine codec id of a client codec name (exact match), 0 for another.
int KivoCodecType(const std::string& name);

// The session's copy of a client's SRTP record. With crypto suites it holds
// copies of the two keys in buffers of its own, wiped and freed with it;
// with AES-GCM it holds no key and names the client's key material and
// random value, which it never frees or wipes.
class KivoSrtpCopy : public SrtpInfo {
public:
    KivoSrtpCopy() = default;
    ~KivoSrtpCopy();
    KivoSrtpCopy(const KivoSrtpCopy&) = delete;
    KivoSrtpCopy& operator=(const KivoSrtpCopy&) = delete;
};

// The SRTP of a session's channel as the adapter set it up.
enum KivoSrtpState {
    KIVO_SRTP_OFF,      // no protection: packets go in the clear
    KIVO_SRTP_KEYED,    // protected with the keys of mSrtpInfo
    KIVO_SRTP_UNKEYED,  // protected, but the last key set-up failed: nothing passes
};

class SessionInfo {
public:
    explicit SessionInfo(int id);
    SessionInfo();
    ~SessionInfo();

    void setSendCodecInfo(CodecInfo& codec);
    void setRecvCodecInfo(CodecInfo& codec);
    void setConnectionInfo(ConnectionInfo& info);
    void setQosInfo(QosInfo& info);
    // Null changes nothing; so does a record with a key missing for its
    // length, which is refused and logged.
    void setSrtpInfo(SrtpInfo* info);
    void setSrtcpInfo(SrtpInfo* info);

    KivoStateManager* mKSM;
    int mId;
    int mChannelId;
    int mRtcpInterval;  // ms
    _stKMR_CodecInfo* mSendCodecInfo;
    _stKMR_DecoderProfile* mRecvCodecInfo;
    ConnectionInfo* mConnectionInfo;
    QosInfo* mQosInfo;
    KivoSrtpCopy* mSrtpInfo;
    KivoSrtpCopy* mSrtcpInfo;
    KivoSrtpState mSrtpState;
    // Held through each whole start, stop, hold, resume and modification of
    // the session, so that an operation that has read the session's channel
    // acts on it before a stop on another thread gives the channel back (and
    // another session takes it). Never held while the client is called: the
    // client hears of everything on the adapter's delivery thread.
    std::mutex mOperationMutex;

private:
    SessionInfo(const SessionInfo&) = delete;
    SessionInfo& operator=(const SessionInfo&) = delete;
};

#endif  // ADAPTER_SESSIONINFO_H
