// The adapter's own rules that need no engine: rate limits, the operator's
// codec size rule, the RTCP switch and the crypto-suite codes.
#include <gtest/gtest.h>

#include "KivoAdapter.h"

namespace {

// The tests hand plain records straight to the rule functions, with no adapter instance behind
// them, so a failure points at a rule and not at engine state or timing. This helper builds the
// codec record for the rate table; the empty braces keep the fields it does not set from holding
// leftover stack values.
_stKMR_CodecInfo Codec(int type, int width, int height, int fps, int bitrate) {
    _stKMR_CodecInfo c{};
    c.type = type;
    c.imgWidth = width;
    c.imgHeight = height;
    c.fps = fps;
    c.bitrate = bitrate;
    return c;
}

}  // namespace

TEST(KivoRateLimits, Table) {
    struct Row {
        int type, width, height, fps, bitrate;
        bool avpf;
        int mode, id;
        int maxBitrate, minBitrate, maxFps, minFps;
    };
    // At mode 0 the H.264 ceiling is 1.2 times the bitrate (600000 gives 720000) and the H.263
    // ceiling 0.9 times (100000 gives 90000), but id 1000 caps at the bitrate itself. In the 64000
    // row floor and ceiling meet at 76800. Rows at 30 fps may fall to 5; rows at 15 stay at 15.
    const Row rows[] = {
        {KMR_CODEC_H264, 480, 640, 30, 600000, true, 0, 10, 720000, 192000, 30, 5},
        {KMR_CODEC_H263, 176, 144, 15, 100000, false, 0, 10, 90000, 70000, 15, 15},
        {KMR_CODEC_H264, 320, 240, 15, 300000, false, 2, 10, 360000, 300000, 15, 15},
        {KMR_CODEC_H265, 480, 640, 30, 1000000, false, 5, 10, 1000000, 320000, 30, 5},
        {KMR_CODEC_H264, 480, 640, 30, 500000, true, 0, 1000, 500000, 192000, 30, 5},
        {KMR_CODEC_H264, 176, 144, 15, 64000, true, 2, 10, 76800, 76800, 15, 15},
        {KMR_CODEC_H263, 480, 640, 30, 600000, true, 0, 10, 540000, 192000, 30, 5},
        // Double precision then truncation: 0.7 x 11000 is 7699.999...
        {KMR_CODEC_H263, 176, 144, 15, 11000, false, 0, 10, 9900, 7699, 15, 15},
        {KMR_CODEC_H264, 480, 640, 15, 500000, false, 16, 10, 550000, 500000, 15, 15},
        {KMR_CODEC_H264, 480, 640, 15, 500000, false, 4, 10, 600000, 320000, 15, 15},
    };
    for (const Row& r : rows) {
        KivoRateLimits l = KivoComputeRateLimits(Codec(r.type, r.width, r.height, r.fps, r.bitrate), r.avpf, r.mode, r.id);
        EXPECT_EQ(l.maxBitrate, r.maxBitrate) << r.bitrate << " mode " << r.mode;
        EXPECT_EQ(l.minBitrate, r.minBitrate) << r.bitrate << " mode " << r.mode;
        EXPECT_EQ(l.maxFps, r.maxFps);
        EXPECT_EQ(l.minFps, r.minFps) << r.bitrate << " mode " << r.mode;
    }
}

TEST(KivoCodecSizeRule, FlaggedConnectionsOfSomeOperatorsGet480x640) {
    const int modes[] = {9, 16, 17, 262};
    for (int mode : modes) {
        ConnectionInfo connection;
        connection.flag = 1;
        CodecInfo codec;
        codec.width = 240;
        codec.height = 320;
        KivoApplyCodecSizeRule(&connection, &codec, mode);
        EXPECT_EQ(codec.width, 480) << mode;
        EXPECT_EQ(codec.height, 640) << mode;
    }
    // Three calls that must leave the size alone share one codec record: no flag, a mode outside
    // the rule, and a null connection. The closing checks cover all three.
    ConnectionInfo unflagged;
    CodecInfo codec;
    codec.width = 240;
    codec.height = 320;
    KivoApplyCodecSizeRule(&unflagged, &codec, 16);
    ConnectionInfo flagged;
    flagged.flag = 1;
    KivoApplyCodecSizeRule(&flagged, &codec, 4);
    KivoApplyCodecSizeRule(nullptr, &codec, 16);
    EXPECT_EQ(codec.width, 240);
    EXPECT_EQ(codec.height, 320);
}

TEST(KivoRtcpSwitch, PushToTalkRunsRtcpOnlyWhenAsked) {
    QosInfo none;
    QosInfo asked;
    asked.rtcpValue2 = 3;
    // A default QoS record turns RTCP off for id 1000, while a null record leaves it on. Id 999
    // gets RTCP with the very record that denies it to 1000.
    EXPECT_FALSE(KivoRtcpWanted(1000, &none));
    EXPECT_TRUE(KivoRtcpWanted(1000, &asked));
    EXPECT_TRUE(KivoRtcpWanted(1000, nullptr));
    EXPECT_TRUE(KivoRtcpWanted(999, &none));
}

TEST(KivoCryptoSuites, Codes) {
    EXPECT_EQ(KivoCryptoSuiteCode("AES_CM_128_HMAC_SHA1_80"), 1);
    EXPECT_EQ(KivoCryptoSuiteCode("AES_CM_128_HMAC_SHA1_32"), 2);
    EXPECT_EQ(KivoCryptoSuiteCode("NULL_HMAC_SHA1_80"), 5);
    // Matching is case-sensitive, and an unmatched name gives 0.
    EXPECT_EQ(KivoCryptoSuiteCode("aes_cm_128_hmac_sha1_80"), 0);
    EXPECT_EQ(KivoCryptoSuiteCode(""), 0);
}
