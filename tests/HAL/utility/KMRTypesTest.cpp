// The engine vocabulary: values that cross the exported API and that peers
// depend on. Layouts are pinned by the header's own static_asserts.
#include "KMRTypes.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

TEST(KMRTypes, EnumerationValues) {
    // A count, not the last index: channels run from 0 to 6, as the range test below checks on
    // both sides of each bound.
    EXPECT_EQ(KMR_MAX_CHANNEL, 7);
    EXPECT_EQ(KMR_STATUS_NSENDRECV, 0);
    EXPECT_EQ(KMR_STATUS_SENDRECV, 3);
    EXPECT_EQ(KMR_CODEC_H263, 34);
    EXPECT_EQ(KMR_CODEC_H263PLUS, 103);
    EXPECT_EQ(KMR_CODEC_H264, 105);
    EXPECT_EQ(KMR_CODEC_H265, 98);
    EXPECT_EQ(KMR_RAW_I420, 1);
    EXPECT_EQ(KMR_RAW_NV12, 7);
    EXPECT_EQ(KMR_RAW_NV21, 8);
    EXPECT_EQ(KMR_QOS_FORCED_GOP, 8);
    EXPECT_EQ(KMR_AVPF_RPSI, 0x40u);
    EXPECT_EQ(KMR_ERR_INVALID_CHANNEL, 45);
    EXPECT_EQ(KMR_ERR_NO_CONTROL_MANAGER, 47);
    EXPECT_EQ(KMR_EVT_RTCP_SR_RECEIVED, 117);
}

TEST(KMRTypes, ChannelRange) {
    EXPECT_FALSE(KMR_IsValidChannel(-1));
    EXPECT_TRUE(KMR_IsValidChannel(0));
    EXPECT_TRUE(KMR_IsValidChannel(6));
    EXPECT_FALSE(KMR_IsValidChannel(7));
}

// Trivially copyable means a plain byte copy yields a valid record; a member such as std::string
// would break that and fail here.
TEST(KMRTypes, RecordsAreCopiedWhole) {
    EXPECT_TRUE(std::is_trivially_copyable<_stKMR_CodecInfo>::value);
    EXPECT_TRUE(std::is_trivially_copyable<_stKMR_DecoderProfile>::value);
    EXPECT_TRUE(std::is_trivially_copyable<_stCaptureFrame>::value);
    // The empty braces zero the members, which a plain declaration would leave indeterminate.
    _stCaptureFrame f{};
    EXPECT_EQ(f.extra, 0);
    // The OR of the four edges is zero only when each of them is zero.
    EXPECT_EQ(f.bounds.left | f.bounds.top | f.bounds.right | f.bounds.bottom, 0);
}

}  // namespace
