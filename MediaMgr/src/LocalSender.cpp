#include "LocalSender.h"

#include <cstring>

#include "qoz/QozMutexGuard.h"
#include "qoz/QozLog.h"
#include "rtppayload/rtp_payload.h"

namespace {

const char kTag[] = "MediaMgr/src/LocalSender";

// Packetiser set-up: largest payload, and the room left for the RTP fixed
// header in front of each payload.
constexpr uint32_t kMaxPayload = 1200;
constexpr uint32_t kHeaderRoom = 12;

// Largest encoding size a buffer is made for.
constexpr int kMaxDimension = 4096;

std::atomic<CLocalSender::EncoderFactory> g_encoderFactory{&CEncoder::createEncoderInstance};

// Packetiser kind of a send codec; 0 for a codec the sender does not send.
uint32_t PacketizerKind(int codecType) {
    switch (codecType) {
        case KMR_CODEC_H263: return RTP_PAY_KIND_H263;
        case KMR_CODEC_H263PLUS: return RTP_PAY_KIND_H263PLUS;
        case KMR_CODEC_H264: return RTP_PAY_KIND_H264;
        case KMR_CODEC_H265: return RTP_PAY_KIND_H265;
        default: return 0;
    }
}

// (width x height x 3) / 2, or 0 for a size no buffer is made for.
uint32_t FrameBytes(int width, int height) {
    if (width <= 0 || height <= 0 || width > kMaxDimension || height > kMaxDimension) return 0;
    return static_cast<uint32_t>((width * height * 3) / 2);
}

uint8_t* AllocBuffer(uint32_t bytes, int line) {
    if (bytes == 0) return nullptr;
    return static_cast<uint8_t*>(QOZMallocEx(bytes, kTag, "CLocalSender", line));
}

void FreeBuffer(uint8_t*& buffer, int line) {
    if (buffer != nullptr) QOZMemFreeEx(buffer, kTag, line);
    buffer = nullptr;
}

}  // namespace

// ---- CNetSender -------------------------------------------------------------

uint32_t CNetSender::GetMaxBitrate() {
    KMRSendTransport* transport = m_pTransport.load();
    return transport ? transport->GetMaxBitrate() : 0;
}

uint64_t CNetSender::GetEncoderOutputRate() {
    KMRSendTransport* transport = m_pTransport.load();
    return transport ? transport->GetEncoderOutputRate() : 0;
}

void CNetSender::SetEncoderOutputRate(uint64_t bitsPerSecond) {
    KMRSendTransport* transport = m_pTransport.load();
    if (transport) transport->SetEncoderOutputRate(bitsPerSecond);
}

_stKMR_CodecInfo CNetSender::GetCodecInfo() {
    std::lock_guard<std::mutex> lock(m_infoMutex);
    return m_codecInfo;
}

void CNetSender::SetCodecInfo(const _stKMR_CodecInfo& info) {
    std::lock_guard<std::mutex> lock(m_infoMutex);
    m_codecInfo = info;
}

// ---- CLocalSender: records --------------------------------------------------

CLocalSender::CLocalSender()
    : m_nFrameSkipCount(0), m_nSendThreadRefCount(0), m_bPause(false) {
    for (int i = 0; i < KMR_MAX_CHANNEL; ++i) {
        m_NetSender[i] = nullptr;
        m_bChannelRunning[i].store(false);
    }
    m_hSendEvent = QOZCreateEventEx(kTag, __LINE__);
    m_hMutex = QOZCreateMutexEx(kTag, __LINE__);
}

CLocalSender::~CLocalSender() {
    // A channel still sending is stopped first, so that the send thread has
    // ended before the object it runs on goes.
    for (int i = 0; i < KMR_MAX_CHANNEL; ++i) {
        if (m_bChannelRunning[i].load()) Stop(i);
    }
    for (int i = 0; i < KMR_MAX_CHANNEL; ++i) {
        if (m_NetSender[i] != nullptr) {
            ReleaseRecord(m_NetSender[i]);
            m_NetSender[i] = nullptr;
        }
    }
    QOZDeleteEvent(m_hSendEvent);
    QOZDeleteMutex(m_hMutex);
}

void CLocalSender::SetEncoderFactory(EncoderFactory factory) {
    g_encoderFactory.store(factory ? factory : &CEncoder::createEncoderInstance);
}

CNetSender* CLocalSender::Record(int channel) {
    return KMR_IsValidChannel(channel) ? m_NetSender[channel] : nullptr;
}

bool CLocalSender::IsChannelRunning(int channel) {
    return KMR_IsValidChannel(channel) && m_bChannelRunning[channel].load();
}

CNetSender* CLocalSender::ReadyRecord(int channel) {
    CNetSender* sender = Record(channel);
    if (sender == nullptr) {
        VE_LOG(1, "[F#]m_NetSender[%d] == NULL", channel);
        return nullptr;
    }
    if (sender->m_Encoder == nullptr || !sender->m_Encoder->IsEncoderReady()) {
        VE_LOG(1, "[F#]m_NetSender[%d]->m_Encoder->IsEncoderReady() == false", channel);
        return nullptr;
    }
    return sender;
}

// A change that restarts the encoder runs only on a started channel, under
// the mutex: Stop marks the channel stopped, then takes the mutex once before
// it lets the encoder go, so a restart either ends before that or never
// begins. Caller holds m_hMutex.
CNetSender* CLocalSender::RestartableRecord(int channel) {
    if (!IsChannelRunning(channel)) {
        VE_LOG(3, "channel %d is not started: the encoder is not restarted", channel);
        return nullptr;
    }
    return ReadyRecord(channel);
}

int CLocalSender::CreateSender(int channel) {
    if (!KMR_IsValidChannel(channel)) {
        VE_LOG(1, "[F#]################### Cannot allocate useful NetSender, idx=%d\n", channel);
        return -1;
    }
    CQozMutexGuard guard(m_hMutex);
    if (m_NetSender[channel] != nullptr) return -1;
    CNetSender* sender = new CNetSender();
    sender->m_Encoder = g_encoderFactory.load()();
    if (sender->m_Encoder != nullptr) {
        sender->m_Encoder->setFpSendData(static_cast<KMREncoderSendData*>(sender));
    }
    sender->m_VireoDn = CAIScalerDn::CreateAIScalerDnInstance();
    sender->m_bAllowVireoDn.store(false);
    m_NetSender[channel] = sender;
    return channel;
}

void CLocalSender::ReleaseRecord(CNetSender* sender) {
    if (sender->m_VireoDn != nullptr) {
        sender->m_VireoDn->Deinit();
        delete sender->m_VireoDn;
        sender->m_VireoDn = nullptr;
    }
    FreeBuffer(sender->m_pFrameBuf, __LINE__);
    FreeBuffer(sender->m_pWorkBuf, __LINE__);
    if (sender->m_Encoder != nullptr) {
        // A record deleted while started still holds a running encoder and
        // its packetiser: stop the encoder's output thread before the
        // packetiser it feeds goes away.
        if (sender->m_Encoder->IsEncoderReady()) sender->m_Encoder->DeInit();
        delete sender->m_Encoder;
        sender->m_Encoder = nullptr;
    }
    void* packetizer = sender->m_hPacketizer.exchange(nullptr);
    if (packetizer != nullptr) rtp_pack_delete(packetizer);
    sender->m_pTransport.store(nullptr);
    delete sender;
}

int CLocalSender::DeleteSender(int channel) {
    if (!KMR_IsValidChannel(channel)) return 0;
    CNetSender* sender = nullptr;
    {
        CQozMutexGuard guard(m_hMutex);
        sender = m_NetSender[channel];
        m_NetSender[channel] = nullptr;
    }
    // Out of the table, the record is this thread's alone; a running
    // encoder's output thread is waited for without the sender mutex.
    if (sender != nullptr) ReleaseRecord(sender);
    return 0;
}

int CLocalSender::SetTransportManager(int channel, KMRSendTransport* transport) {
    CNetSender* sender = Record(channel);
    if (sender != nullptr) sender->m_pTransport.store(transport);
    return 0;
}

void CLocalSender::ResizeBuffers(CNetSender* sender, int width, int height) {
    const uint32_t bytes = FrameBytes(width, height);
    const bool hadWorkBuf = sender->m_pWorkBuf != nullptr;
    FreeBuffer(sender->m_pFrameBuf, __LINE__);
    FreeBuffer(sender->m_pWorkBuf, __LINE__);
    sender->m_pFrameBuf = AllocBuffer(bytes, __LINE__);
    if (hadWorkBuf) sender->m_pWorkBuf = AllocBuffer(bytes, __LINE__);
    sender->m_nBufSize = sender->m_pFrameBuf != nullptr ? bytes : 0;
    // The new buffer holds nothing yet: the send thread must not hand it,
    // or the old frame's size, to the encoder.
    sender->m_nFrameSize = 0;
    sender->m_bFrameFresh = false;
    if (bytes == 0) VE_LOG(1, "[F#]no frame buffer for %dx%d", width, height);
}

void CLocalSender::SetEncodingCodecInfo(int channel, _stKMR_CodecInfo info) {
    CNetSender* sender = Record(channel);
    if (sender == nullptr) {
        VE_LOG(1, "[F#]Invalid SessionHandle %d \n", channel);
        return;
    }
    // The buffers are shared with the capture and send threads.
    CQozMutexGuard guard(m_hMutex);
    _stKMR_CodecInfo stored = sender->GetCodecInfo();
    if (IsChannelRunning(channel)) {
        if (info.payloadFormat != stored.payloadFormat) {
            stored.payloadFormat = info.payloadFormat;
            sender->SetCodecInfo(stored);
            VE_LOG(1, "Sender[%d] is running. changed only payload %d\n", channel, info.payloadFormat);
        }
        return;
    }
    const int64_t oldPixels = static_cast<int64_t>(stored.imgWidth) * stored.imgHeight;
    const int64_t newPixels = static_cast<int64_t>(info.imgWidth) * info.imgHeight;
    if (newPixels != oldPixels || (sender->m_pFrameBuf == nullptr && newPixels > 0)) {
        ResizeBuffers(sender, info.imgWidth, info.imgHeight);
    }
    sender->m_nTargetFps.store(info.fps);
    sender->SetCodecInfo(info);
}

int CLocalSender::GetEncodingCodecInfo(int channel, _stKMR_CodecInfo* out) {
    CNetSender* sender = Record(channel);
    if (sender == nullptr || sender->m_Encoder == nullptr || out == nullptr) {
        VE_LOG(1, "[F#]Invalid SessionHandle %d \n", channel);
        return 1;
    }
    sender->m_Encoder->GetCodecParamInfo(out);
    return 0;
}

// ---- CLocalSender: start and stop -------------------------------------------

void CLocalSender::AddSendThreadRefCount() {
    const int count = m_nSendThreadRefCount.fetch_add(1) + 1;
    VE_LOG(1, "%d ", count);
}

void CLocalSender::SubSendThreadRefCount() {
    const int count = m_nSendThreadRefCount.fetch_sub(1) - 1;
    VE_LOG(1, "%d ", count);
}

int CLocalSender::Start(int channel) {
    VE_LOG(3, "LocalSender::Entry\n");
    CQozMutexGuard guard(m_hMutex);
    CNetSender* sender = Record(channel);
    KMRSendTransport* transport = sender ? sender->m_pTransport.load() : nullptr;
    if (sender == nullptr || transport == nullptr) {
        VE_LOG(1, "[F#]net sender is null %d(%p) \n", channel, static_cast<void*>(sender));
        return 1;
    }
    if (m_bChannelRunning[channel].load()) {
        // A second start would initialise the running encoder again and
        // count the channel twice, so the send thread would never stop.
        VE_LOG(1, "[F#]LocalSender::Start : channel %d is already running\n", channel);
        return 0;
    }
    const _stKMR_CodecInfo info = sender->GetCodecInfo();
    VE_LOG(1,
           "LocalSender::Start : sessionhandle=%d, name=%s, bitrate=%d, fps=%d, gopLen=%d, imgHeight=%d, "
           "imgWidth=%d, type=%d headerSpacing=%d profile=%d level=%d\n, constraintInfo=%d",
           channel, info.name, info.bitrate, info.fps, info.gopLen, info.imgHeight, info.imgWidth, info.type,
           info.headerSpacing, info.profile, info.level, info.constraintInfo);
    if (info.imgWidth <= 0 || info.imgHeight <= 0) {
        VE_LOG(1, "LocalSender::width or height is 0");
        return 1;
    }
    CEncoder* encoder = sender->m_Encoder;
    if (encoder != nullptr) {
        if (encoder->Init(info) != 0) {
            VE_LOG_HOOK("[F#][A#] VEBF : Encoder Init failed");
            return 1;
        }
        encoder->SetCVOGranularity(sender->m_bCVO.load());
    }
    const uint32_t kind = PacketizerKind(info.type);
    if (kind == 0) {
        VE_LOG(1, "[F#] LocalSender::Start() : not supported codec[%s] \n", info.name);
        return 1;
    }
    sender->m_bAllowVireoDn.store(false);

    RTP_PACK_PARAM_S param;
    memset(&param, 0, sizeof(param));
    uint8_t* workBuffer = nullptr;
    int workSize = 0;
    transport->GetPacketBuffer(&workBuffer, &workSize);
    param.kind = kind;
    param.maxPayload = kMaxPayload;
    param.buffer = workBuffer;
    param.bufferSize = workSize > 0 ? static_cast<uint32_t>(workSize) : 0;
    param.headerRoom = kHeaderRoom;
    void* packetizer =
        rtp_pack_create(&param, transport->GetPacketizerCallback(), transport->GetPacketizerUserData());
    if (packetizer == nullptr) {
        // Without a packetiser the encoder's output would go nowhere while
        // the channel counted as sending.
        VE_LOG(1, "[F#] LocalSender::Start() : packetizer not created for channel %d \n", channel);
        if (encoder != nullptr) encoder->DeInit();
        return 1;
    }
    sender->m_hPacketizer.store(packetizer);
    transport->SetSenderStarted(true);

    AddSendThreadRefCount();
    m_bChannelRunning[channel].store(true);
    if (m_nSendThreadRefCount.load() == 1) {
        QOZResetEvent(m_hSendEvent);
        StartThread("LocalSender Thread");
        if (!IsRunning()) {
            // Nothing would ever be encoded: report the start as failed and
            // leave the channel as it was.
            VE_LOG(1, "[F#] LocalSender::Start() : no send thread for channel %d \n", channel);
            m_bChannelRunning[channel].store(false);
            SubSendThreadRefCount();
            transport->SetSenderStarted(false);
            if (encoder != nullptr) encoder->DeInit();
            rtp_pack_delete(sender->m_hPacketizer.exchange(nullptr));
            return 1;
        }
    }
    return 0;
}

int CLocalSender::Stop(int channel) {
    VE_LOG(3, "LocalSender: stop channel [%d]\n", channel);
    CNetSender* sender = Record(channel);
    KeepEncoderRecord(channel, sender);

    // The thread is stopped outside the mutex, so that Run can finish the
    // pass it is in.
    const bool wasRunning = KMR_IsValidChannel(channel) && m_bChannelRunning[channel].exchange(false);
    if (wasRunning) {
        if (m_nSendThreadRefCount.load() != 0) SubSendThreadRefCount();
        if (m_nSendThreadRefCount.load() == 0) {
            VE_LOG(1, "LocalSender::stop[%d]: send stop event\n", channel);
            QOZSetEvent(m_hSendEvent);
            VE_LOG(1, "LocalSender::stop[%d]: wait thread\n", channel);
            WaitThreadUntilEnd(500);
            VE_LOG(1, "LocalSender::stop[%d]: done thread stop\n", channel);
        }
    }

    if (sender != nullptr) {
        {
            // Also waits for a restart of the encoder that began before the
            // channel was marked stopped; none begins after.
            CQozMutexGuard guard(m_hMutex);
            sender->m_bAllowVireoDn.store(false);
            if (sender->m_VireoDn != nullptr) sender->m_VireoDn->Deinit();
            sender->m_eVireoDnState = CNetSender::VIREO_DN_UNTOLD;
        }
        // The encoder's output thread feeds the packetiser: it ends before
        // the packetiser is deleted. It may be in the client's recording
        // handler, so it is waited for without the sender mutex; the send
        // thread no longer hands this channel's encoder anything.
        if (sender->m_Encoder != nullptr) sender->m_Encoder->DeInit();
        CQozMutexGuard guard(m_hMutex);
        void* packetizer = sender->m_hPacketizer.exchange(nullptr);
        if (packetizer != nullptr) rtp_pack_delete(packetizer);
        KMRSendTransport* transport = sender->m_pTransport.load();
        if (transport != nullptr) transport->SetSenderStarted(false);
    }
    if (m_nSendThreadRefCount.load() == 0) {
        VE_LOG(1, "LocalSender::reset event\n");
        QOZResetEvent(m_hSendEvent);
    }
    VE_LOG(1, "LocalSender::Exit[%d]\n", channel);
    return 0;
}

// The codec record the encoder holds becomes the one the next Start uses. A
// QoS resolution change resizes the buffers and the record under the sender
// mutex; taken outside it, the record kept could be the size before the
// change while the buffers are of the size after it, and every frame after
// the next Start would be refused.
void CLocalSender::KeepEncoderRecord(int channel, CNetSender* sender) {
    CQozMutexGuard guard(m_hMutex);
    if (sender == nullptr || sender->m_Encoder == nullptr || !sender->m_Encoder->IsEncoderReady()) return;
    _stKMR_CodecInfo info;
    memset(&info, 0, sizeof(info));
    sender->m_Encoder->GetCodecParamInfo(&info);
    sender->SetCodecInfo(info);
    VE_LOG(3,
           "LocalSender::Stop : [%d] name=%s, bitrate=%d, fps=%d, gopLen=%d, imgHeight=%d, imgWidth=%d, "
           "type=%d headerSpacing=%d\n",
           channel, info.name, info.bitrate, info.fps, info.gopLen, info.imgHeight, info.imgWidth, info.type,
           info.headerSpacing);
}

// ---- CLocalSender: the send thread ------------------------------------------

void CLocalSender::Run() {
    VE_LOG(1, "In Sender Run\n");
    while (m_nSendThreadRefCount.load() != 0) {
        QOZWaitEventTimeoutEx(m_hSendEvent, QOZ_WAIT_FOREVER, kTag, __LINE__);
        if (m_nSendThreadRefCount.load() == 0) {
            VE_LOG(1, "Local sender thread break\n");
            QOZResetEvent(m_hSendEvent);
            break;
        }
        if (m_bPause.load()) {
            QOZSleep(10);
            continue;
        }
        int skip = m_nFrameSkipCount.load();
        bool skipped = false;
        while (skip > 0 && !skipped) {
            skipped = m_nFrameSkipCount.compare_exchange_weak(skip, skip - 1);
        }
        if (skipped) continue;
        // Cleared before the pass, not after it: a frame stored while the
        // pass runs must wake the thread again rather than wait for the next.
        QOZResetEvent(m_hSendEvent);
        EncodePass();
    }
    VE_LOG(1, "Exit Local SenderThread .\n");
}

void CLocalSender::EncodePass() {
    int visited = 0;
    for (int channel = 0; channel < KMR_MAX_CHANNEL && visited < m_nSendThreadRefCount.load(); ++channel) {
        CQozMutexGuard guard(m_hMutex);
        CNetSender* sender = m_NetSender[channel];
        if (sender == nullptr) {
            VE_LOG(4, "NetSender[%u] == NULL, pass \n", static_cast<unsigned>(channel));
            continue;
        }
        if (!m_bChannelRunning[channel].load()) continue;
        ++visited;
        // Only a frame stored since the last pass is encoded: a channel
        // whose limiter dropped the frame that woke the thread must not send
        // its previous frame again.
        if (sender->m_Encoder == nullptr || sender->m_pFrameBuf == nullptr || !sender->m_bFrameFresh ||
            sender->m_nFrameSize == 0) {
            continue;
        }
        sender->m_bFrameFresh = false;
        _stInFrame frame;
        frame.captureTime = sender->m_nCaptureTime;
        frame.data = sender->m_pFrameBuf;
        frame.size = sender->m_nFrameSize;
        frame.cvo = sender->m_cvo;
        sender->m_Encoder->EncodeFrame(frame, nullptr, 0);
    }
}

// ---- CLocalSender: setters --------------------------------------------------

void CLocalSender::RaiseFrameSkipCount(int count) {
    int current = m_nFrameSkipCount.load();
    while (count > current && !m_nFrameSkipCount.compare_exchange_weak(current, count)) {
    }
}

CEncoder* CLocalSender::GetEncoder(int channel) {
    CNetSender* sender = Record(channel);
    return sender ? sender->m_Encoder : nullptr;
}

void CLocalSender::SetPacketSize(int channel, int size) {
    CNetSender* sender = Record(channel);
    if (sender == nullptr) {
        VE_LOG(1, "[F#]m_NetSender[%d] == NULL", channel);
        return;
    }
    const int type = sender->GetCodecInfo().type;
    uint32_t kind = 0;
    if (type == KMR_CODEC_H265) kind = RTP_PAY_KIND_H265;
    if (type == KMR_CODEC_H264) kind = RTP_PAY_KIND_H264;
    if (kind == 0) {
        VE_LOG(1, "SetPacketSize is not supported for current codec \n");
        return;
    }
    if (size <= 0) return;
    CQozMutexGuard guard(m_hMutex);
    void* packetizer = sender->m_hPacketizer.load();
    if (packetizer != nullptr) rtp_pack_set_packet_size(packetizer, static_cast<uint32_t>(size), kind);
}

void CLocalSender::SetAllowVireoDn(int channel, bool allow) {
    VE_LOG(1, "bAllow=%d", allow ? 1 : 0);
    CNetSender* sender = Record(channel);
    if (sender == nullptr) {
        VE_LOG(1, "[F#]m_NetSender[%d] == NULL", channel);
        return;
    }
    sender->m_bAllowVireoDn.store(allow);
}

void CLocalSender::SetBPS(int channel, int bps) {
    CNetSender* sender = ReadyRecord(channel);
    if (sender != nullptr) sender->m_Encoder->SetBps(bps);
}

void CLocalSender::SetFPS(int channel, int fps) {
    CNetSender* sender = ReadyRecord(channel);
    if (sender == nullptr) return;
    sender->m_Encoder->SetFps(fps > 0 ? static_cast<unsigned int>(fps) : 0u);
    // The limiter state is read by PushBuffer under the mutex.
    CQozMutexGuard guard(m_hMutex);
    sender->m_nTargetFps.store(fps);
    sender->m_nFrcAccum = 0;
    sender->m_nFrcLastTime = sender->m_nCaptureTime;
}

void CLocalSender::SetIRefresh(int channel) {
    CNetSender* sender = ReadyRecord(channel);
    if (sender != nullptr) sender->m_Encoder->SetForceIFrame();
}

void CLocalSender::SetResolution(int channel, int width, int height) {
    CQozMutexGuard guard(m_hMutex);
    CNetSender* sender = RestartableRecord(channel);
    if (sender == nullptr) return;
    _stKMR_CodecInfo info = sender->GetCodecInfo();
    if (width <= 0 || height <= 0 || FrameBytes(width, height) == 0 ||
        (width == info.imgWidth && height == info.imgHeight)) {
        VE_LOG(3, "Same resolution(ch: %d, w:%d h:%d.", channel, width, height);
        return;
    }
    if (static_cast<int64_t>(width) * height != static_cast<int64_t>(info.imgWidth) * info.imgHeight) {
        ResizeBuffers(sender, width, height);
        if (sender->m_bAllowVireoDn.load() && info.imgWidth / width == 2 && info.imgHeight / height == 2) {
            // The far end learns through the CNAME that it receives
            // half-size AI-down-scaled video.
            CAIScaler* scaler = CAIScaler::GetInstance();
            if (scaler != nullptr) scaler->SetCurrentScalingFactor(2.0f);
            KMRSendTransport* transport = sender->m_pTransport.load();
            if (transport != nullptr) transport->UpdateCName();
        }
    }
    sender->m_Encoder->SetResolution(static_cast<unsigned int>(width), static_cast<unsigned int>(height));
    info.imgWidth = width;
    info.imgHeight = height;
    sender->SetCodecInfo(info);
}

void CLocalSender::SetCVOGranularity(int channel, bool enable) {
    VE_LOG(3, "LocalSender: SetCVOGranularity enable = %d\n", enable ? 1 : 0);
    CNetSender* sender = Record(channel);
    if (sender == nullptr) return;
    sender->m_bCVO.store(enable);
    if (sender->m_Encoder != nullptr) sender->m_Encoder->SetCVOGranularity(enable);
}

void CLocalSender::SetLargeGoP(int channel, int factor) {
    CNetSender* sender = Record(channel);
    if (sender == nullptr) return;
    _stKMR_CodecInfo info = sender->GetCodecInfo();
    info.gopLen = info.fps * factor;
    sender->SetCodecInfo(info);
}

void CLocalSender::SetForceGoP(int channel, int seconds) {
    CQozMutexGuard guard(m_hMutex);
    CNetSender* sender = Record(channel);
    if (sender == nullptr) {
        VE_LOG(1, "[F#]m_NetSender[%d] == NULL", channel);
        return;
    }
    _stKMR_CodecInfo info = sender->GetCodecInfo();
    info.gopLen = info.fps * seconds;
    sender->SetCodecInfo(info);
    // Only a started channel's encoder is restarted (see RestartableRecord);
    // the one line below says why when it is not.
    if (IsChannelRunning(channel) && sender->m_Encoder != nullptr && sender->m_Encoder->IsEncoderReady()) {
        sender->m_Encoder->SetGop(info.gopLen);
        VE_LOG(1, "channel(%d) gopTime(%d) gopLen(%d)", channel, seconds, info.gopLen);
    } else {
        VE_LOG(1, "[F#]m_NetSender[%d]->m_Encoder->IsEncoderReady() == false. gopTime(%d) gopLen(%d)", channel,
               seconds, info.gopLen);
    }
}

void CLocalSender::RestartEncoder(int channel) {
    // Checked under the mutex: see RestartableRecord.
    CQozMutexGuard guard(m_hMutex);
    if (!IsChannelRunning(channel)) return;
    CNetSender* sender = Record(channel);
    if (sender == nullptr || sender->m_Encoder == nullptr) return;
    if (sender->m_Encoder->RestartEncoder() != 0) VE_LOG(1, "[F#][A#] VEBF : Encoder Init failed");
}

int CLocalSender::EnableRecording(int channel, RecordingDataCallback callback, void* user) {
    CNetSender* sender = Record(channel);
    if (sender == nullptr || sender->m_Encoder == nullptr) {
        VE_LOG(3, "m_NetSender info is null , channel %d", channel);
        return 1;
    }
    return sender->m_Encoder->EnableRecording(channel, callback, user);
}

int CLocalSender::DisableRecording(int channel) {
    CNetSender* sender = Record(channel);
    if (sender == nullptr || sender->m_Encoder == nullptr) {
        VE_LOG(3, "m_NetSender info is null , channel %d", channel);
        return 1;
    }
    return sender->m_Encoder->DisableRecording();
}

int CLocalSender::GetCodecCapabiliity(char* buffer, int length) {
    return CEncoder::getDeviceCodecCapability(buffer, length);
}
