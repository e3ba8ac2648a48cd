// The demo's SRTP keys: made from the random source, handed to the twin in a
// file only the user can read, changed on a plan both sides keep.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "CallKeys.h"
#include "TempFolder.h"

namespace {

class CallKeyFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder.Path().empty()); }
    vetest::TempFolder folder{"ve-call-keys"};
    const std::string dir = folder.Path();
    const std::string path = folder / "A.keys";
};

TEST(CallMakeKey, GivesThirtyBytesThatDifferFromCallToCall) {
    std::string a, b;
    ASSERT_TRUE(CallMakeKey(&a));
    ASSERT_TRUE(CallMakeKey(&b));
    EXPECT_EQ(kCallKeyBytes, a.size());
    EXPECT_EQ(kCallKeyBytes, b.size());
    EXPECT_NE(a, b);
    CallWipe(&a);
    EXPECT_TRUE(a.empty());
}

TEST_F(CallKeyFile, OnlyTheUserCanReadItAndItGivesBackTheKeyOfItsEpoch) {
    umask(022);  // a lenient mask must not widen the file
    std::string key;
    ASSERT_TRUE(CallMakeKey(&key));
    ASSERT_TRUE(CallWriteKeyFile(path, 3, key));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    std::string read;
    ASSERT_TRUE(CallReadKeyFile(path, 3, &read));
    EXPECT_EQ(key, read);
    EXPECT_FALSE(CallReadKeyFile(path, 2, &read));  // an older epoch is gone
    EXPECT_FALSE(CallReadKeyFile(path, 4, &read));  // the next is not there yet
    EXPECT_FALSE(CallReadKeyFile(dir + "/B.keys", 0, &read));
    EXPECT_NE(0, access((path + ".tmp").c_str(), F_OK));
}

TEST_F(CallKeyFile, AFileOfAnotherShapeGivesNoKey) {
    std::ofstream(path) << "epoch=0\nkey=00ff\n";
    std::string read;
    EXPECT_FALSE(CallReadKeyFile(path, 0, &read));
    std::ofstream(path) << "epoch=0\nkey=" << std::string(2 * kCallKeyBytes, 'g') << "\n";
    EXPECT_FALSE(CallReadKeyFile(path, 0, &read));
}

TEST(CallRekeyPlan, EachEpochsKeyIsWrittenHalfAnEpochBeforeItBegins) {
    const CCallRekeyPlan plan(10000, 2);  // epochs of 2 s from tick 10000
    struct Row {
        uint64_t now;
        int toWrite, inForce;
    };
    const Row rows[] = {{5000, 0, 0},  {10000, 0, 0},  {10999, 0, 0}, {11000, 1, 0},
                        {11999, 1, 0}, {12000, 1, 1},  {13000, 2, 1}, {14000, 2, 2}};
    for (const Row& row : rows) {
        EXPECT_EQ(row.toWrite, plan.EpochToWrite(row.now)) << row.now;
        EXPECT_EQ(row.inForce, plan.EpochInForce(row.now)) << row.now;
    }
    // A 4 s call with a re-key every second: the last epoch begins 1 s
    // before the call's shortest end, on both sides alike.
    const CCallRekeyPlan call(10000, 1, 4);
    const Row callRows[] = {{12600, 3, 2}, {13000, 3, 3}, {13600, 3, 3}, {14000, 3, 3}, {20000, 3, 3}};
    for (const Row& row : callRows) {
        EXPECT_EQ(row.toWrite, call.EpochToWrite(row.now)) << row.now;
        EXPECT_EQ(row.inForce, call.EpochInForce(row.now)) << row.now;
    }
    const CCallRekeyPlan off(10000, 0);
    EXPECT_FALSE(off.Enabled());
    EXPECT_EQ(0, off.EpochInForce(99999));
}

}  // namespace
