// The adapter's record of one IMS session: its state machine, its engine
// channel, and its own copies of the client's records, the codec record
// turned into the engine's send and receive codec records.
#ifndef ADAPTER_SESSIONINFO_H
#define ADAPTER_SESSIONINFO_H

#include "KMRTypes.h"
#include "KivoRecords.h"
#include "KivoState.h"

// The engine codec id of a client codec name (exact match), 0 for another.
int KivoCodecType(const std::string& name);

class SessionInfo {
public:
    explicit SessionInfo(int id);
    SessionInfo();
    ~SessionInfo();

    void setSendCodecInfo(CodecInfo& codec);
    void setRecvCodecInfo(CodecInfo& codec);
    void setConnectionInfo(ConnectionInfo& info);
    void setQosInfo(QosInfo& info);
    // Null changes nothing.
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
    SrtpInfo* mSrtpInfo;
    SrtpInfo* mSrtcpInfo;

private:
    SessionInfo(const SessionInfo&) = delete;
    SessionInfo& operator=(const SessionInfo&) = delete;
};

#endif  // ADAPTER_SESSIONINFO_H
