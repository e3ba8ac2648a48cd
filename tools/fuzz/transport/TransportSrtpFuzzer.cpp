// SRTP and SRTCP from the wire, through the transport's receive callbacks:
// unprotect with and without MKI, the roll-over trailer, the learning of
// new group senders (and its bound), and packets left in the clear.
//
// The far end is a send context opened with the engine's own glue from the
// same keys (direct suite keys, or key material with a key id, a key type
// and the sender's crypto-session-bundle id), so that authentic packets
// reach the steps behind the authentication; each may then be damaged.
//
// Input: a configuration byte (bits 0-1 the suite: AES-CM/SHA1-80,
// AES-CM/SHA1-32, NULL/SHA1-80 with a direct key, or AES-128-GCM from key
// material; 2 a private key instead of a group key; 3 SRTCP of its own for
// key material; 4 no remote user), the key id, the receiver's and the
// sender's crypto-session-bundle ids (u8 each), then steps of op (u8),
// length (u16, little-endian), that many bytes, and a damage byte.
// op & 3: 0 the bytes as RTP, protected by the far end; 1 as they are to the
// RTP callback; 2 as an RTCP compound, protected by the far end; 3 as they
// are to the RTCP callback. Bit 2 of op picks the far end's second bundle id
// (the sender's plus 0x100); the senders of a group differ by the SSRC of
// their packets. A damage byte d above 0 flips bit d & 7 of byte (d >> 3) of
// what is handed over.
#include <srtp2/srtp.h>

#include <cstdint>
#include <map>
#include <vector>

#include "FuzzKit.h"
#include "SrtpGlue.h"
#include "TransportManager.h"

namespace {

constexpr int kPayloadType = 96;
constexpr int kDirectProfiles[] = {PXR_SRTP_AES_CM_128_HMAC_SHA1_80, PXR_SRTP_AES_CM_128_HMAC_SHA1_32,
                                   PXR_SRTP_NULL_HMAC_SHA1_80};
// Room behind a packet for the tag, the MKI and the trailer.
constexpr size_t kRoom = SRTP_MAX_TRAILER_LEN + PXR_SRTP_ROC_LEN + 16;
constexpr size_t kMaxPacket = 3200;

// Fixed keys: what is fuzzed is the packets, not the key schedule.
unsigned char g_directKey[30] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC,
                                 0xDD, 0xEE, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
unsigned char g_inKey[16] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18,
                             0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90};
unsigned char g_rand[16] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                            0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
constexpr unsigned char kCsId = 1;

struct CSettings {
    bool material = false;
    int profile = PXR_SRTP_AES_CM_128_HMAC_SHA1_80;
    int keyType = 0;
    bool srtcp = false;
    unsigned keyId = 0;
    unsigned recvCsbId = 0;
    unsigned sendCsbId = 0;
};

SrtpKeyMaterial Material() { return SrtpKeyMaterial{kCsId, g_inKey, sizeof(g_inKey), g_rand, sizeof(g_rand)}; }

// The far end's send contexts: one per bundle id for RTP (any outbound
// SSRC, each with its own roll-over count), one for RTCP, opened on first
// use.
class CFarEnd {
public:
    explicit CFarEnd(const CSettings& s) : m_s(s) {}
    ~CFarEnd() {
        for (srtp_t c : m_rtp) PXR_SRTP_CloseSession(c);
        PXR_SRTP_CloseSession(m_rtcp);
    }
    // Protects an RTP packet in place (and appends the trailer of key
    // material); false when the library refused it.
    bool ProtectRtp(unsigned bundle, unsigned char* packet, int* length) {
        bundle &= 1;
        if (!m_rtp[bundle]) m_rtp[bundle] = Open(m_s.sendCsbId + 0x100 * bundle);
        if (!m_rtp[bundle] ||
            srtp_protect_mki(m_rtp[bundle], packet, length, m_s.material ? 1 : 0, 0) != srtp_err_status_ok)
            return false;
        const uint32_t ssrc = static_cast<uint32_t>(packet[8]) << 24 | static_cast<uint32_t>(packet[9]) << 16 |
                              static_cast<uint32_t>(packet[10]) << 8 | packet[11];
        PXR_SRTP_AddROC(packet, length, m_s.material ? 1 : 0, &m_roc[ssrc]);
        return true;
    }
    // Key material without SRTCP of its own leaves RTCP in the clear.
    bool ProtectRtcp(unsigned char* packet, int* length) {
        if (m_s.material && !m_s.srtcp) return false;
        if (!m_rtcp) m_rtcp = Open(m_s.recvCsbId);
        const int mki = m_s.material ? 1 : 0;
        return m_rtcp && srtp_protect_rtcp_mki(m_rtcp, packet, length, mki, 0) == srtp_err_status_ok;
    }

private:
    srtp_t Open(unsigned csbId) {
        SrtpKeyMaterial material = Material();
        int status = 0;
        if (!m_s.material) {
            return PXR_SRTP_OpenSession(m_s.profile, 0, g_directKey, PXR_SRTP_SEND, 0, 0, 0, &material, &status);
        }
        return PXR_SRTP_OpenSession(PXR_SRTP_AEAD_AES_128_GCM, 0, nullptr, PXR_SRTP_SEND, m_s.keyId, m_s.keyType,
                                    csbId, &material, &status);
    }

    CSettings m_s;
    srtp_t m_rtp[2] = {nullptr, nullptr};
    std::map<uint32_t, unsigned long> m_roc;  // per SSRC, as each sender keeps its own
    srtp_t m_rtcp = nullptr;
};

void Damage(unsigned char* packet, int length, uint8_t d) {
    if (d == 0 || length <= 0) return;
    packet[(d >> 3) % static_cast<unsigned>(length)] ^= static_cast<unsigned char>(1u << (d & 7));
}

// The receiving channel keyed as the engine keys it: the switches, then the
// receive sides.
bool Key(CTransportManager& t, const CSettings& s) {
    t.SetSRTPOn(true);
    if (!s.material) {
        t.SetSRTCPOn(true);
        return t.EnableRecvSRTP(s.profile, reinterpret_cast<char*>(g_directKey),
                                PXR_SRTP_DirectKeyLength(s.profile)) == 0;
    }
    if (t.EnableRecvSRTP(PXR_SRTP_AEAD_AES_128_GCM, s.keyId, s.keyType, kCsId, s.recvCsbId, g_inKey,
                         sizeof(g_inKey), g_rand, sizeof(g_rand)) != 0)
        return false;
    if (!s.srtcp) return true;
    t.SetSRTCPOn(true);
    return t.EnableRecvSRTCP(PXR_SRTP_AEAD_AES_128_GCM, s.keyId, s.keyType, kCsId, s.recvCsbId, g_inKey,
                             sizeof(g_inKey), g_rand, sizeof(g_rand)) == 0;
}

// libsrtp's crypto back end unloads its modules with the last context and
// loads them again with the next (milliseconds each time): one context is
// kept for the process so that inputs cost what packets cost.
void KeepCryptoLoaded() {
    static const srtp_t keeper = [] {
        SrtpKeyMaterial material = Material();
        int status = 0;
        return PXR_SRTP_OpenSession(PXR_SRTP_AEAD_AES_128_GCM, 0, nullptr, PXR_SRTP_SEND, 1, 0, 1, &material,
                                    &status);
    }();
    (void)keeper;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzkit::InitPlatform();
    KeepCryptoLoaded();
    fuzzkit::CInput in(data, size);
    const uint8_t config = in.U8();
    CSettings s;
    s.material = (config & 3) == 3;
    s.profile = s.material ? PXR_SRTP_AEAD_AES_128_GCM : kDirectProfiles[config & 3];
    s.keyType = (config & 0x04) ? 1 : 0;
    s.srtcp = (config & 0x08) != 0;
    s.keyId = in.U8();
    s.recvCsbId = 0x1000 | in.U8();
    s.sendCsbId = 0x1000 | in.U8();

    fuzzkit::CChannel channel((config & 0x10) == 0);
    fuzzkit::CReadingTransport* t = channel.transport.get();
    t->SetRecvPayloadFormat(kPayloadType);
    if (!Key(*t, s) || t->StartReceive() != 0) return 0;
    t->SetRtcpReading(true);
    {
        CFarEnd far(s);
        std::vector<unsigned char> packet(kMaxPacket + kRoom);
        while (!in.Exhausted()) {
            const uint8_t op = in.U8();
            size_t length = 0;
            const uint8_t* bytes = in.Bytes(in.U16() % kMaxPacket, &length);
            const uint8_t damage = in.U8();
            std::memcpy(packet.data(), bytes, length);
            int n = static_cast<int>(length);
            switch (op & 3) {
                case 0:
                    if (n >= 12) far.ProtectRtp((op >> 2) & 1, packet.data(), &n);
                    Damage(packet.data(), n, damage);
                    fuzzkit::ReceiveRtp(*t, packet.data(), static_cast<size_t>(n));
                    break;
                case 2:
                    if (n >= 8) far.ProtectRtcp(packet.data(), &n);
                    Damage(packet.data(), n, damage);
                    fuzzkit::ReceiveRtcp(*t, packet.data(), static_cast<size_t>(n));
                    break;
                case 1:
                    Damage(packet.data(), n, damage);
                    fuzzkit::ReceiveRtp(*t, packet.data(), static_cast<size_t>(n));
                    break;
                default:
                    Damage(packet.data(), n, damage);
                    fuzzkit::ReceiveRtcp(*t, packet.data(), static_cast<size_t>(n));
                    break;
            }
        }
        // The remote user's list is not running: nothing was filed.
    }
    channel.Stop();
    return 0;
}
