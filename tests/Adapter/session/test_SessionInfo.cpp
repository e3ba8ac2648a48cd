// Session records: codec records built from the client's codec, built-in and
// client parameter sets, SRTP copies and their ownership.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "LogLines.h"
#include "SessionInfo.h"

namespace {

// Fills SessionInfo records through their setters and compares the stored copies with what the
// client passed in. The codec setters translate a client CodecInfo into engine records, adding
// built-in parameter sets by codec and size, while the SRTP setters either copy keys or keep the
// client's pointers, depending on the algorithm. Refused input shows up as an unchanged record and
// a log line, so several tests capture the log. The state pool must exist around every test,
// because each SessionInfo creates a state manager of its own.
class Session : public ::testing::Test {
protected:
    void SetUp() override { KivoStateManager::initStatePool(); }
    void TearDown() override { KivoStateManager::deinitStatePool(); }
};

// A valid baseline record; tests change single fields of it. The send and receive payload types
// differ, so a mix-up between the two directions would show.
CodecInfo Codec(const char* name, int w, int h) {
    CodecInfo c;
    c.name = name;
    c.sendPayloadType = 100;
    c.recvPayloadType = 101;
    c.width = w;
    c.height = h;
    c.fps = 15;
    c.bitrate = 1000000;
    c.packetizationMode = 1;
    c.profile = 66;
    c.level = 31;
    c.constraintInfo = 0xe0;
    return c;
}

// A length of 0 gives an empty vector, which is how a size without a built-in set is compared.
std::vector<uint8_t> Bytes(const uint8_t* p, int n) { return std::vector<uint8_t>(p, p + n); }

TEST_F(Session, NewRecordDefaults) {
    SessionInfo s(5);
    EXPECT_EQ(s.mId, 5);
    EXPECT_EQ(s.mChannelId, -1);
    EXPECT_EQ(s.mRtcpInterval, 2000);
    ASSERT_NE(s.mKSM, nullptr);
    EXPECT_STREQ(s.mKSM->mCurrentState->toString(), "STATE_INIT");
    // Codec and SRTP records stay null until their setter is first called.
    EXPECT_EQ(s.mSendCodecInfo, nullptr);
    EXPECT_EQ(s.mSrtcpInfo, nullptr);
}

TEST_F(Session, SendCodecFromTheClientCodec) {
    // The client's 1000000 is not stored as it stands: session 5 gets 900000 and session 1000 gets
    // 850000. Packetization mode 1 gives a header spacing of 0, while modes 0 and 2 give 1100.
    const struct {
        int id;
        int mode;
        int bitrate;
        int spacing;
    } rows[] = {{5, 1, 900000, 0}, {1000, 1, 850000, 0}, {5, 0, 900000, 1100}, {5, 2, 900000, 1100}};
    for (const auto& r : rows) {
        SessionInfo s(r.id);
        CodecInfo c = Codec("H264", 640, 480);
        c.packetizationMode = r.mode;
        s.setSendCodecInfo(c);
        const _stKMR_CodecInfo& k = *s.mSendCodecInfo;
        EXPECT_STREQ(k.name, "H264");
        EXPECT_EQ(k.type, 105);
        EXPECT_EQ(k.payloadFormat, 100);
        EXPECT_EQ(k.fps, 15);
        EXPECT_EQ(k.gopLen, 15);
        EXPECT_EQ(k.bitrate, r.bitrate) << r.id;
        EXPECT_EQ(k.headerSpacing, r.spacing) << r.mode;
        EXPECT_EQ(k.imgWidth, 640);
        EXPECT_EQ(k.imgHeight, 480);
        EXPECT_EQ(k.profile, 66);
        EXPECT_EQ(k.level, 31);
        EXPECT_EQ(k.constraintInfo, 0xe0);
    }
}

// Three calls on one record: the first has payload type 0 and nothing to fall back on, the second
// stores 34, and the third is wrong in several fields at once and must leave the values of the
// second in place.
TEST_F(Session, InvalidValuesKeepWhatWasThere) {
    LogLines log;
    SessionInfo s(5);
    CodecInfo c = Codec("H263", 176, 144);
    c.sendPayloadType = 0;
    s.setSendCodecInfo(c);
    EXPECT_EQ(s.mSendCodecInfo->payloadFormat, 0);  // nothing before it
    c.sendPayloadType = 34;
    s.setSendCodecInfo(c);
    c.sendPayloadType = 0x8000;  // negative as a 16-bit number
    c.fps = 0;
    c.bitrate = 0;
    c.width = -1;
    s.setSendCodecInfo(c);
    EXPECT_EQ(s.mSendCodecInfo->payloadFormat, 34);
    EXPECT_EQ(s.mSendCodecInfo->fps, 15);
    EXPECT_EQ(s.mSendCodecInfo->gopLen, 15);
    // The value kept is the one already derived from 1000000, not the client's own number.
    EXPECT_EQ(s.mSendCodecInfo->bitrate, 900000);
    EXPECT_EQ(s.mSendCodecInfo->imgWidth, 176);
    // Only the third call can name 34, as the first was made before that value was stored.
    EXPECT_EQ(LogLines::Count("[F#]Invaild codec payload format, set value 34"), 1);
    EXPECT_EQ(LogLines::Count("[F#]Invaild codec framerate, set value 15"), 1);
    EXPECT_EQ(LogLines::Count("[F#]Invaild codec width, set value 176"), 1);

    // Codec names are matched by case. An unknown name leaves the type at 0 and adds no parameter
    // sets, and each of the two setters logs it once, hence the count of 2.
    CodecInfo lower = Codec("h264", 640, 480);
    SessionInfo t(6);
    t.setSendCodecInfo(lower);
    t.setRecvCodecInfo(lower);
    EXPECT_EQ(t.mSendCodecInfo->type, 0);
    EXPECT_EQ(t.mRecvCodecInfo->codec, 0);
    EXPECT_EQ(t.mRecvCodecInfo->h264SpsLen, 0);
    EXPECT_EQ(LogLines::Count("[F#]Invalid codec name h264"), 2);
}

TEST_F(Session, BuiltInH264SetsByClientSize) {
    // The client's width and height together select the sequence set; swapping them, as in the
    // last row, finds none.
    const struct {
        int w, h;
        std::vector<uint8_t> sps;
    } rows[] = {
        {640, 480, {0x67, 0x42, 0x90, 0x0b, 0xe9, 0x01, 0x40, 0x7b, 0x20}},
        {240, 320, {0x67, 0x42, 0x80, 0x0c, 0xda, 0x0f, 0x0a, 0x64}},
        {288, 352, {0x67, 0x42, 0x80, 0x0d, 0xda, 0x04, 0x82, 0xd9, 0x68, 0xce, 0x0d, 0x88}},
        {352, 288, {}},  // only the portrait CIF size has a row
    };
    for (const auto& r : rows) {
        SessionInfo s(5);
        CodecInfo c = Codec("H264", r.w, r.h);
        s.setRecvCodecInfo(c);
        const _stKMR_DecoderProfile& p = *s.mRecvCodecInfo;
        EXPECT_EQ(p.codec, 105);
        EXPECT_EQ(p.payloadFormat, 101);
        EXPECT_EQ(p.width, r.w);
        EXPECT_EQ(p.height, r.h);
        EXPECT_EQ(Bytes(p.h264Sps, p.h264SpsLen), r.sps) << r.w << "x" << r.h;
        // Without a sequence set there is no picture set either. The three sizes that have one
        // share the same four picture set bytes.
        if (r.sps.empty()) {
            EXPECT_EQ(p.h264PpsLen, 0);
        } else {
            EXPECT_EQ(Bytes(p.h264Pps, p.h264PpsLen), (std::vector<uint8_t>{0x68, 0xce, 0x06, 0xe2}));
        }
    }
}

TEST_F(Session, BuiltInH265SetsAndClientSetsThatReplaceThem) {
    SessionInfo s(5);
    CodecInfo c = Codec("H265", 1280, 720);
    // Only the sequence set comes from the client, filled with a value that sets it apart from the
    // built-in one. The other two sets must stay built in, which shows that each is replaced on
    // its own.
    std::vector<uint8_t> clientSps(40, 0x42);
    c.sps = clientSps.data();
    c.spsLength = 40;
    s.setRecvCodecInfo(c);
    const _stKMR_DecoderProfile& p = *s.mRecvCodecInfo;
    const std::vector<uint8_t> vps = {0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                                      0xb0, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5d, 0xac, 0x59};
    EXPECT_EQ(Bytes(p.h265Vps, p.h265VpsLen), vps);
    EXPECT_EQ(Bytes(p.h265Pps, p.h265PpsLen), (std::vector<uint8_t>{0x44, 0x01, 0xc0, 0xf1, 0x80, 0x04, 0x20}));
    EXPECT_EQ(Bytes(p.h265Sps, p.h265SpsLen), clientSps);

    SessionInfo q(5);
    CodecInfo small = Codec("H265", 320, 240);
    q.setRecvCodecInfo(small);
    // Must hold before the checks below: with 30 bytes, index 29 is the last valid one.
    ASSERT_EQ(q.mRecvCodecInfo->h265SpsLen, 30);
    EXPECT_EQ(q.mRecvCodecInfo->h265Vps[20], 0x3c);
    EXPECT_EQ(q.mRecvCodecInfo->h265Sps[17], 0x3c);
    EXPECT_EQ(q.mRecvCodecInfo->h265Sps[29], 0xc8);
    EXPECT_EQ(q.mRecvCodecInfo->h264SpsLen, 0);
}

TEST_F(Session, AClientSetTooLongForItsFieldIsRefusedWhole) {
    LogLines log;
    SessionInfo s(5);
    CodecInfo c = Codec("H264", 640, 480);
    // One byte more than the field's 67. The set must not be cut to fit: the nine built-in bytes
    // for 640x480 stay.
    std::vector<uint8_t> huge(68, 0x67);
    c.sps = huge.data();
    c.spsLength = 68;
    s.setRecvCodecInfo(c);
    EXPECT_EQ(s.mRecvCodecInfo->h264SpsLen, 9);  // the built-in set stays
    EXPECT_EQ(LogLines::Count("[F#]SPS of 68 bytes does not fit in 67"), 1);
}

TEST_F(Session, QosAndConnectionCopies) {
    SessionInfo s(5);
    QosInfo q;
    // This field is not carried over: 77 goes in and 0 is stored, while the other two arrive
    // unchanged.
    q.spare = 77;
    q.rtpTimeout = 20;
    q.operatorMode = 9;
    s.setQosInfo(q);
    EXPECT_EQ(s.mQosInfo->spare, 0);
    EXPECT_EQ(s.mQosInfo->rtpTimeout, 20);
    EXPECT_EQ(s.mQosInfo->operatorMode, 9);
    ConnectionInfo ci;
    ci.localIP = "127.0.0.1";
    ci.remotePort = 5004;
    s.setConnectionInfo(ci);
    ci.remotePort = 6000;
    // A second call updates the existing record, so the later port must win.
    s.setConnectionInfo(ci);
    EXPECT_EQ(s.mConnectionInfo->localIP, "127.0.0.1");
    EXPECT_EQ(s.mConnectionInfo->remotePort, 6000);
}

TEST_F(Session, CryptoSuiteKeysAreCopiedAndGcmMaterialIsReferred) {
    SessionInfo s(5);
    uint8_t send[30], recv[30];
    // Different fill bytes for each direction, so swapped keys would fail the comparisons.
    memset(send, 0x11, sizeof send);
    memset(recv, 0x22, sizeof recv);
    SrtpInfo client;
    client.sendCryptoSuite = "AES_CM_128_HMAC_SHA1_80";
    client.recvCryptoSuite = "AES_CM_128_HMAC_SHA1_32";
    client.sendKey = send;
    client.sendKeyLength = sizeof send;
    client.recvKey = recv;
    client.recvKeyLength = sizeof recv;
    client.algorithm = 1;
    s.setSrtpInfo(&client);
    ASSERT_NE(s.mSrtpInfo, nullptr);
    EXPECT_NE(s.mSrtpInfo->sendKey, send);  // a copy of its own
    EXPECT_EQ(memcmp(s.mSrtpInfo->sendKey, send, sizeof send), 0);
    EXPECT_EQ(memcmp(s.mSrtpInfo->recvKey, recv, sizeof recv), 0);
    EXPECT_EQ(s.mSrtpInfo->recvCryptoSuite, "AES_CM_128_HMAC_SHA1_32");
    EXPECT_EQ(s.mSrtpInfo->keyMaterial, nullptr);

    // Equal pointers below show that these buffers are referred to, not copied. The client must
    // therefore keep them alive as long as the session uses them, and the session must not free
    // them: here they are stack arrays.
    uint8_t material[32] = {1, 2, 3}, random[16] = {9};
    SrtpInfo gcm;
    gcm.algorithm = 7;
    gcm.keyId = 0x01020304;
    gcm.csId = 7;
    gcm.recvCsId = 8;
    gcm.csbId = 99;
    gcm.keyMaterial = material;
    gcm.keyMaterialLength = sizeof material;
    gcm.randomValue = random;
    gcm.randomValueLength = sizeof random;
    s.setSrtpInfo(&gcm);
    s.setSrtcpInfo(&gcm);
    // Changing to algorithm 7 also drops the key copies left by the earlier crypto-suite record.
    EXPECT_EQ(s.mSrtpInfo->sendKey, nullptr);
    EXPECT_EQ(s.mSrtpInfo->keyMaterial, material);
    EXPECT_EQ(s.mSrtpInfo->randomValue, random);
    EXPECT_EQ(s.mSrtpInfo->recvCsId, 8);
    ASSERT_NE(s.mSrtcpInfo, nullptr);
    // The same client record gives 8 in the SRTP copy but 255 here: the SRTCP setter does not take
    // over the client's receive id.
    EXPECT_EQ(s.mSrtcpInfo->recvCsId, 255);
    EXPECT_EQ(s.mSrtcpInfo->keyId, 0x01020304u);
    // A crypto-suite SRTCP record clears the SRTCP copy; null changes nothing.
    s.setSrtcpInfo(nullptr);
    EXPECT_NE(s.mSrtcpInfo, nullptr);
    s.setSrtcpInfo(&client);
    EXPECT_EQ(s.mSrtcpInfo, nullptr);
    // Null is no request to clear: the record stored before stays.
    s.setSrtpInfo(nullptr);
    EXPECT_EQ(s.mSrtpInfo->keyMaterial, material);
}

// The client's SRTP record stays the client's: keys on its stack or from
// new[] are copied into the session's own buffers, and the record going out
// of scope, the session replacing its copy and the session going free only
// the session's copies, never the client's buffers.
TEST_F(Session, ClientKeysOnTheStackOrFromNewArrayStayTheClients) {
    uint8_t stackKey[30];
    memset(stackKey, 0x5A, sizeof stackKey);
    uint8_t* heapKey = new uint8_t[30];
    memset(heapKey, 0x6B, 30);
    {
        SessionInfo s(5);
        {
            // Both client records end with this block, before the comparisons, so a copy that
            // depended on them would be caught.
            SrtpInfo client;
            client.algorithm = 1;
            client.sendCryptoSuite = "AES_CM_128_HMAC_SHA1_80";
            client.recvCryptoSuite = "AES_CM_128_HMAC_SHA1_80";
            client.sendKey = stackKey;
            client.sendKeyLength = sizeof stackKey;
            client.recvKey = heapKey;
            client.recvKeyLength = 30;
            // Holds the same two pointers as client. Passing it in second makes the session
            // replace its first copies, and it may release only those. A record that freed its
            // keys on destruction would free heapKey twice.
            SrtpInfo again = client;  // a plain record the client may copy
            s.setSrtpInfo(&client);
            s.setSrtpInfo(&again);
        }
        ASSERT_NE(s.mSrtpInfo, nullptr);
        EXPECT_NE(s.mSrtpInfo->sendKey, stackKey);
        EXPECT_NE(s.mSrtpInfo->recvKey, heapKey);
        EXPECT_EQ(memcmp(s.mSrtpInfo->sendKey, stackKey, 30), 0);
        EXPECT_EQ(memcmp(s.mSrtpInfo->recvKey, heapKey, 30), 0);
    }
    // Read after the session is gone, so a destructor that wiped or freed the client's buffers
    // would be noticed here.
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(stackKey[i], 0x5A);
        EXPECT_EQ(heapKey[i], 0x6B);
    }
    // The test still owns this buffer; if the session had freed it, this would be a double free.
    delete[] heapKey;
}

// A key that is missing while its length says it is there is refused: the
// stored copy stays as it was and the refusal is logged.
TEST_F(Session, NullKeyWithALengthIsRefused) {
    LogLines log;
    SessionInfo s(5);
    uint8_t key[30];
    memset(key, 0x11, sizeof key);
    SrtpInfo good;
    good.algorithm = 1;
    good.sendKey = key;
    good.sendKeyLength = 30;
    good.recvKey = key;
    good.recvKeyLength = 30;
    s.setSrtpInfo(&good);
    ASSERT_NE(s.mSrtpInfo, nullptr);
    // Kept as an address, not as bytes: a copy released and rebuilt with equal contents could
    // otherwise pass as untouched.
    const uint8_t* stored = s.mSrtpInfo->sendKey;

    // The first two cases leave out one direction's key under algorithm 1. The third uses
    // algorithm 7 and has neither keys nor key material, though their lengths are set.
    struct Case {
        const char* name;
        bool nullSend, nullRecv;
        int algorithm;
    } cases[] = {{"send key", true, false, 1}, {"receive key", false, true, 1}, {"key material", true, true, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SrtpInfo bad;
        bad.algorithm = c.algorithm;
        bad.sendKey = c.nullSend ? nullptr : key;
        bad.sendKeyLength = 30;
        bad.recvKey = c.nullRecv ? nullptr : key;
        bad.recvKeyLength = 30;
        bad.keyMaterial = nullptr;
        bad.keyMaterialLength = 32;
        uint8_t random[16] = {1};
        bad.randomValue = random;
        bad.randomValueLength = 16;
        // Drops the lines of earlier cases, so the count of 1 belongs to this case alone.
        LogLines::Take();
        s.setSrtpInfo(&bad);
        EXPECT_EQ(s.mSrtpInfo->sendKey, stored);
        EXPECT_EQ(s.mSrtpInfo->algorithm, 1);
        EXPECT_EQ(LogLines::Count("[F#]SRTP record refused: a key is missing for its length"), 1);
    }
}

TEST_F(Session, KeysNeverReachTheLog) {
    LogLines log;
    {
        // The session ends inside the inner block, so lines written by its destructor are searched
        // as well.
        SessionInfo s(5);
        uint8_t key[30];
        // Two neighbouring bytes of this value printed in hex read abab or ABAB, which is what the
        // search looks for in either letter case.
        memset(key, 0xAB, sizeof key);
        SrtpInfo client;
        client.sendKey = key;
        client.sendKeyLength = sizeof key;
        client.recvKey = key;
        client.recvKeyLength = sizeof key;
        s.setSrtpInfo(&client);
    }
    for (const std::string& line : LogLines::Take()) {
        EXPECT_EQ(line.find("abab"), std::string::npos) << line;
        EXPECT_EQ(line.find("ABAB"), std::string::npos) << line;
    }
}

TEST_F(Session, DestructionAnnouncesEachRecord) {
    LogLines log;
    {
        SessionInfo s(12);
        CodecInfo c = Codec("H263PLUS", 176, 144);
        s.setSendCodecInfo(c);
        s.setRecvCodecInfo(c);
        EXPECT_EQ(s.mSendCodecInfo->type, 103);
    }
    EXPECT_EQ(LogLines::Count("KivoSessionInfo Destructor: delete SendCodec..."), 1);
    EXPECT_EQ(LogLines::Count("KivoSessionInfo Destructor: delete RecvCodec..."), 1);
    // No connection was ever set, so its line must not appear. The state manager's line appears
    // regardless, as the constructor creates one.
    EXPECT_EQ(LogLines::Count("KivoSessionInfo Destructor: delete Connection..."), 0);
    EXPECT_EQ(LogLines::Count("KivoSessionInfo Destructor: delete mKSM... 12"), 1);
    EXPECT_EQ(LogLines::Count("KivoSessionInfo Destructor End: 12"), 1);
}

}  // namespace
