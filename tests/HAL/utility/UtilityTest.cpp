// Process-wide utility functions, driven from the property store.
#include "Utility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "dvfs/DvfsTesting.h"
#include "properties/PropertiesTesting.h"
#include "qoz/qoz.h"

namespace {

// Drives the process-wide helpers through a test property store and compares their results, and
// the lines they log, with tables of expected values. Log lines arrive through two callbacks that
// fill two vectors under one lock, and the tests search those vectors afterwards. The base fixture
// resets the store, the operator mode and the captured lines before each test. Within a test the
// rows share the captured lines, so a check after a loop can find a line from any earlier row. The
// GPU clock and the storage root are process-wide state too, so their tests depend on the order of
// their steps.
std::mutex g_linesLock;
std::vector<std::string> g_sinkLines;
std::vector<std::string> g_hookLines;

// The text is copied into a string, so a captured line does not depend on how long the caller's
// buffer lives.
void Sink(char* line) {
    std::lock_guard<std::mutex> guard(g_linesLock);
    g_sinkLines.emplace_back(line);
}

void Hook(char* line) {
    std::lock_guard<std::mutex> guard(g_linesLock);
    g_hookLines.emplace_back(line);
}

// Whether a captured line carries text (lines start with "function[line]").
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    // The mutex is not recursive, so this must not be called while g_linesLock is held.
    std::lock_guard<std::mutex> guard(g_linesLock);
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

void SetProp(const char* key, const char* value) {
    // Null and "" are different cases here: null removes the key, while "" stores an empty value.
    if (value == nullptr) {
        properties_testing::Unset(key);
    } else {
        // A failed ASSERT leaves only this helper; the calling test goes on with its next
        // statement.
        ASSERT_EQ(properties_testing::Set(key, value), 0);
    }
}

// For each (value, expected result) row: a store holding only key = value
// (null: unset), then fn() must give the expected result.
template <typename Result, typename Fn>
void ExpectForEachValue(const char* key, std::initializer_list<std::pair<const char*, Result>> rows, Fn fn) {
    for (const auto& row : rows) {
        // Clearing first keeps the value of an earlier row from deciding the result of this one.
        properties_testing::ClearAll();
        SetProp(key, row.first);
        EXPECT_EQ(fn(), row.second) << key << " = " << (row.first ? row.first : "(unset)");
    }
}

class Utility : public ::testing::Test {
protected:
    void SetUp() override {
        properties_testing::ClearAll();
        // The operator mode is a process-wide value outside the property store, so clearing the
        // store does not reset it.
        setOperatorMode(0);
        {
            // The inner scope drops the lock before the callbacks go in. Both callbacks take the
            // same mutex, so a line logged on this thread while it was held would block for good.
            std::lock_guard<std::mutex> guard(g_linesLock);
            g_sinkLines.clear();
            g_hookLines.clear();
        }
        // Set again for each test, because DebugLevelRules lowers it to 0.
        QOZSetDebugLevel(3);
        QOZSetEngineCallBack(&Sink);
        g_CallbackFunction.store(&Hook);
    }
    void TearDown() override {
        // Both callbacks are removed before the state is put back, so the cleanup adds no lines to
        // the vectors.
        g_CallbackFunction.store(nullptr);
        QOZSetEngineCallBack(nullptr);
        properties_testing::ClearAll();
        setOperatorMode(0);
    }
};

TEST_F(Utility, TargetBoardFromChipNameAndBootHardware) {
    // A chip name that starts with "unisoc" decides alone: "unisocX" gives 600 even beside "qcom".
    // Otherwise the boot hardware decides. "qcom" has to match as a whole (100, but "qcomx" gives
    // 15), whereas "mt" is enough as a prefix ("mt6xxx" gives 500). Unknown, empty and unset
    // values end at 15.
    struct Row {
        const char* chip;  // null: unset
        const char* boot;
        int expect;
        bool bootRead;
    } rows[] = {
        {"unisoc", "qcom", 600, false},
        {"unisocX", "qcom", 600, false},
        {"unisoc_t760", nullptr, 600, false},
        {"xunisoc", "qcom", 100, true},
        {nullptr, "qcom", 100, true},
        {nullptr, "qcomx", 15, true},
        {nullptr, "voltra1", 15, true},
        {nullptr, "mt6xxx", 500, true},
        {nullptr, "mt", 500, true},
        {nullptr, "t5q2x", 600, true},
        {nullptr, "ums5xx", 600, true},
        {nullptr, "", 15, true},
        {nullptr, nullptr, 15, true},
        {nullptr, "exynos", 15, true},
    };
    for (const Row& row : rows) {
        properties_testing::ClearAll();
        SetProp("ro.hardware.chipname", row.chip);
        SetProp("ro.boot.hardware", row.boot);
        SCOPED_TRACE(std::string(row.chip ? row.chip : "(unset)") + " / " + (row.boot ? row.boot : "(unset)"));
        EXPECT_EQ(getTargetBoard(), row.expect);
        // The read counts pin the short cut: the chip name is read once per call, the boot
        // property only when the chip name did not decide. Expecting 1 on each row relies on the
        // counts starting afresh with the row.
        EXPECT_EQ(properties_testing::ReadCount("ro.hardware.chipname"), 1);
        EXPECT_EQ(properties_testing::ReadCount("ro.boot.hardware"), row.bootRead ? 1 : 0);
    }
    EXPECT_TRUE(Contains(g_sinkLines, "chipname ("));
    EXPECT_TRUE(Contains(g_sinkLines, "getTargetBoard (exynos)"));
}

TEST_F(Utility, OperatorModeFromCustomisationCode) {
    // The network code goes first, and the sales code counts only when the network code is unset
    // or empty. So "QRZ" with "QRB" keeps the earlier mode 7 instead of taking 2 from the sales
    // code, while "" with "QRA" gives 1. Codes match as a whole and by case: "QRBX" and "qrb"
    // change nothing.
    struct Row {
        const char* network;  // "ro.opx.pwznw_code", null: unset
        const char* sales;    // "ro.opx.sales_code", null: unset
        int before;
        int expect;
    } rows[] = {
        {nullptr, "QRB", 0, 2},   {"QRM", "QRB", 0, 116}, {"QRA", nullptr, 0, 1},  {"QRD", nullptr, 0, 3},
        {"QRE", nullptr, 0, 4},   {"QRF", nullptr, 0, 5},  {"QRG", nullptr, 0, 6},  {"QRH", nullptr, 0, 6},
        {"QRK", nullptr, 0, 9},   {"QRL", nullptr, 0, 9},  {"QRJ", nullptr, 0, 16}, {"QRP", nullptr, 0, 33},
        {"QRN", nullptr, 0, 121}, {"QRBX", nullptr, 0, 0}, {"QRZ", "QRB", 7, 7},    {nullptr, nullptr, 5, 5},
        {"qrb", nullptr, 0, 0},   {"", "QRA", 0, 1},
    };
    for (const Row& row : rows) {
        properties_testing::ClearAll();
        SetProp("ro.opx.pwznw_code", row.network);
        SetProp("ro.opx.sales_code", row.sales);
        // A starting mode other than 0 tells "left alone" apart from "reset to 0", as in the rows
        // with 7 and 5.
        setOperatorMode(row.before);
        SCOPED_TRACE(std::string(row.network ? row.network : "(unset)") + " / " + (row.sales ? row.sales : "(unset)"));
        setOpxOperatorMode();
        EXPECT_EQ(getOperatorMode(), row.expect);
    }
    EXPECT_TRUE(Contains(g_sinkLines, "operation code(QRZ) opmode(7)"));
}

TEST_F(Utility, OperatorModePredicates) {
    // Modes 4, 5, 6 and 121 select the landscape rule, and 1, 2 and 3 the QVGA scaler. The
    // neighbours 0 and 7, as well as 116 and -1, select neither.
    struct Row {
        int mode;
        bool landscapeForPortrait;
        bool aiQvga;
    } rows[] = {
        {0, false, false}, {1, false, true},  {2, false, true},    {3, false, true},  {4, true, false},
        {5, true, false},  {6, true, false},  {7, false, false},   {121, true, false}, {116, false, false},
        {-1, false, false},
    };
    for (const Row& row : rows) {
        setOperatorMode(row.mode);
        EXPECT_EQ(getOperatorMode(), row.mode);
        EXPECT_EQ(isSurfaceLandscapeForPortraitPosition(), row.landscapeForPortrait) << row.mode;
        EXPECT_EQ(IsAIScalerForQvgaEnabled(), row.aiQvga) << row.mode;
    }
}

TEST_F(Utility, SoftPhoneFromFeatureFlag) {
    // The result type is spelled out because it cannot be deduced from the nested braces of the
    // rows. The match is exact and respects case, so "softphone" and "Softphone2" both give false.
    ExpectForEachValue<bool>("OpxFeature_IMS_ConfigMdmnType",
                             {{"Softphone", true}, {"softphone", false}, {"Softphone2", false}, {"", false},
                              {nullptr, false}},
                             isSoftPhone);
    EXPECT_TRUE(Contains(g_sinkLines, "devicetype(Softphone)"));
}

TEST_F(Utility, AutoRotationState) {
    // The values are compared as text, not parsed: "0" gives 1, but "00" gives 0, and "1 " with
    // its trailing space gives 0 where "1" gives 4. The result 0 also covers "on", "true", unset
    // and unknown values.
    ExpectForEachValue<int>("ril.ims.rotation",
                            {{"on", 0}, {"true", 0}, {"0", 1}, {"false", 1}, {"1", 4}, {"2", 3}, {"3", 2},
                             {"4", 0}, {"", 0}, {"00", 0}, {nullptr, 0}, {"1 ", 0}},
                            isEnabledAutoRotation);
    EXPECT_TRUE(Contains(g_sinkLines, "rotationState(2)"));
}

TEST_F(Utility, ProductNameChecks) {
    // The two checks match differently. "brisor" is a prefix, so "brisor_x" passes, while the
    // autofocus check takes just the full names "verla", "verla_pro" and "verla_ultra" and turns
    // down "verla_pro2".
    struct Row {
        const char* product;
        bool brisor;
        bool contPictureAF;
    } rows[] = {
        {"brisor", true, false},    {"brisor_x", true, false},  {"brisxx", false, false},
        {"Brisor", false, false},   {"", false, false},          {nullptr, false, false},
        {"verla", false, true},     {"verla_pro", false, true},  {"verla_ultra", false, true},
        {"verla_pro2", false, false}, {"xverla", false, false},
    };
    for (const Row& row : rows) {
        properties_testing::ClearAll();
        SetProp("ro.product.name", row.product);
        SCOPED_TRACE(row.product ? row.product : "(unset)");
        EXPECT_EQ(isBrisor(), row.brisor);
        EXPECT_EQ(isSupportedContPictureAF(), row.contPictureAF);
    }
}

TEST_F(Utility, DebugLevelRules) {
    // Level 4 needs either ro.debuggable equal to "1" or one of the boot levels "0x494d" and
    // "0x4948"; the other rows give 2. Both are whole-string matches: "11" and "true" do not count
    // as debuggable, and "0x494dX" is no known level. An unset ro.debuggable shows as empty
    // brackets in the line.
    struct Row {
        const char* debuggable;
        const char* bootLevel;  // null: unset, reads as "0x4f4c"
        int expect;
        const char* line;
    } rows[] = {
        {"1", nullptr, 4, "log level (4) (1) (0x4f4c)"},
        {"1", "0x4f4c", 4, "log level (4) (1) (0x4f4c)"},
        {"0", "0x494d", 4, "log level (4) (0) (0x494d)"},
        {nullptr, "0x4948", 4, "log level (4) () (0x4948)"},
        {"0", "0x4f4c", 2, "log level (2) (0) (0x4f4c)"},
        {nullptr, nullptr, 2, "log level (2) () (0x4f4c)"},
        {nullptr, "0x494dX", 2, "log level (2) () (0x494dX)"},
        {"true", "other", 2, "log level (2) (true) (other)"},
        {"11", nullptr, 2, "log level (2) (11) (0x4f4c)"},
    };
    // The chosen level is a hooked line: written at level 1 and handed to the
    // hook whatever the debug priority.
    QOZSetDebugLevel(0);
    for (const Row& row : rows) {
        properties_testing::ClearAll();
        SetProp("ro.debuggable", row.debuggable);
        SetProp("ro.boot.debug_level", row.bootLevel);
        EXPECT_EQ(setDebugLevel(), row.expect) << row.line;
        EXPECT_TRUE(Contains(g_hookLines, row.line)) << row.line;
        EXPECT_TRUE(Contains(g_sinkLines, row.line)) << row.line;
    }
}

TEST_F(Utility, NumericProperties) {
    // Both readers take the leading number, so "3x" gives 3 and "abc" gives 0, and a value too
    // large for an int stops at INT_MAX. They differ below zero: the temperature keeps -16, while
    // the dump value becomes 0.
    struct Row {
        const char* value;
        int temperature;
        int dumps;
    } rows[] = {
        {nullptr, 0, 0}, {"", 0, 0},    {"12", 12, 12},       {"abc", 0, 0},  {"3x", 3, 3},
        {"-1", -1, 0},   {"-16", -16, 0}, {"99999999999", INT_MAX, INT_MAX}, {" 7", 7, 7},
    };
    for (const Row& row : rows) {
        properties_testing::ClearAll();
        SetProp("sys.thrm.level", row.value);
        SetProp("nvl.ims.videoengine.dumps", row.value);
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        EXPECT_EQ(GetTemperatureLevel(), row.temperature);
        EXPECT_EQ(GetDumpPropertyValue(), row.dumps);
    }
    EXPECT_TRUE(Contains(g_sinkLines, "Int : nvl.ims.videoengine.dumps(12)"));
}

TEST_F(Utility, BuildType) {
    // SetBinaryType leaves its result in g_engBinary, so the lambda turns it into a return value
    // for the row helper. The starting value 2 matches neither expected result, 0 or 1.
    auto engBinary = [] {
        g_engBinary.store(2);  // the call must overwrite it
        SetBinaryType();
        return g_engBinary.load();
    };
    ExpectForEachValue<int>("ro.build.type",
                            {{"eng", 1}, {"userdebug", 1}, {"user", 0}, {"", 0}, {nullptr, 0}, {"engx", 0},
                             {"ENG", 0}},
                            engBinary);
    EXPECT_TRUE(Contains(g_sinkLines, "[Kivo] build_type: userdebug, g_engBinary: 1"));
}

// The directory is made below VE_STORAGE_ROOT, but the returned text keeps the fixed "/sdcard/"
// prefix. That is why the tests stat below m_root and compare strings with "/sdcard/".
class DumpDirectory : public Utility {
protected:
    void SetUp() override {
        Utility::SetUp();
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/ve_dumpdir_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        setenv("VE_STORAGE_ROOT", m_root.c_str(), 1);
    }
    void TearDown() override {
        // The inner directory goes first, since rmdir removes only empty directories. Where a test
        // made none, the call fails and the result is ignored.
        rmdir((m_root + "/ims_videoengine_dump").c_str());
        rmdir(m_root.c_str());
        unsetenv("VE_STORAGE_ROOT");
        Utility::TearDown();
    }
    std::string m_root;
};

TEST_F(DumpDirectory, CreatedThenExisting) {
    // The path has 29 characters: 8 for "/sdcard/", 20 for the directory name and 1 for the last
    // slash. The terminator makes it 30.
    char path[KMR_DUMP_PATH_MIN];  // exactly 30 bytes is enough
    static_assert(KMR_DUMP_PATH_MIN == 30, "dump path with its terminator");
    // With no zero byte left in the buffer, the string comparison below passes only if the call
    // writes its own terminator.
    memset(path, 'x', sizeof(path));
    EXPECT_EQ(MakeDynamicDumpDirectory(path), path);
    EXPECT_STREQ(path, "/sdcard/ims_videoengine_dump/");
    struct stat info {};
    ASSERT_EQ(stat((m_root + "/ims_videoengine_dump").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_TRUE(Contains(g_sinkLines, "New Directory Created successfully : Status 0"));

    memset(path, 'x', sizeof(path));
    EXPECT_EQ(MakeDynamicDumpDirectory(path), path);  // EEXIST counts as created
    EXPECT_STREQ(path, "/sdcard/ims_videoengine_dump/");
    EXPECT_TRUE(Contains(g_sinkLines, "New Directory Created successfully : Status 17"));
}

TEST_F(DumpDirectory, FailureFallsBackToStorageRoot) {
    // mkdir creates a single level, so the missing parent makes it fail with ENOENT, the 2 in the
    // log line. The call still returns the buffer, now holding just the root.
    setenv("VE_STORAGE_ROOT", (m_root + "/missing/deeper").c_str(), 1);
    char path[64];
    memset(path, 'x', sizeof(path));
    EXPECT_EQ(MakeDynamicDumpDirectory(path), path);
    EXPECT_STREQ(path, "/sdcard/");
    EXPECT_TRUE(Contains(g_sinkLines, "New Directory Creation failed (2) so use existing directory"));
}

TEST_F(DumpDirectory, BadBuffersAreRefused) {
    EXPECT_EQ(MakeDynamicDumpDirectory(nullptr), nullptr);
    // One byte too few: the call returns null but leaves an empty string behind. The buffer of
    // exactly 30 bytes below marks the other side of the limit.
    char small[KMR_DUMP_PATH_MIN - 1];
    memset(small, 'x', sizeof(small));
    EXPECT_EQ(MakeDynamicDumpDirectory(small, sizeof(small)), nullptr);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], 'x');  // nothing written past the first byte
    char exact[KMR_DUMP_PATH_MIN];
    EXPECT_EQ(MakeDynamicDumpDirectory(exact, sizeof(exact)), exact);
    EXPECT_STREQ(exact, "/sdcard/ims_videoengine_dump/");
}

// The client is created once per process, so the whole life runs in one
// case, in order.
TEST_F(Utility, GpuClockLifecycle) {
    dvfs_testing::Reset();
    // Before Init these calls send no request and only log. The check needs a process in which
    // GPUClock_Init has not run yet, so another test calling it earlier would break this one.
    GPUClock_SetAndAcquire();
    GPUClock_Release();
    EXPECT_TRUE(dvfs_testing::Requests().empty());
    EXPECT_TRUE(Contains(g_sinkLines, "g_dvfs_manager is NULL"));

    GPUClock_Init();
    GPUClock_Init();
    EXPECT_TRUE(Contains(g_sinkLines, "g_dvfs_manager is not NULL"));
    GPUClock_SetAndAcquire();
    GPUClock_Release();
    GPUClock_SetHintAndAcquire(777);

    std::vector<dvfs_testing::Request> got = dvfs_testing::Requests();
    // One create plus a hint and an acquire for each of the three calls makes 7. The ASSERT guards
    // the indexing below.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].kind, dvfs_testing::kCreate);  // once, for both Init calls
    EXPECT_FALSE(got[0].clientId.empty());
    // Each call sends the hint 23000 first and then an acquire. Release is also an acquire, with
    // 10 in place of 10000, and the argument 777 replaces the acquire value, not the hint.
    const int expected[][2] = {{dvfs_testing::kSetHint, 23000}, {dvfs_testing::kAcquire, 10000},
                               {dvfs_testing::kSetHint, 23000}, {dvfs_testing::kAcquire, 10},
                               {dvfs_testing::kSetHint, 23000}, {dvfs_testing::kAcquire, 777}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i + 1].kind, expected[i][0]) << i;
        EXPECT_EQ(got[i + 1].value, expected[i][1]) << i;
        EXPECT_EQ(got[i + 1].client, got[0].client) << i;  // the first client is kept
    }
    // The client outlives GPUClock_Release, which is why the later SetHintAndAcquire could use it
    // without another Init.
    EXPECT_EQ(dvfs_testing::LiveClients(), 1);
}

}  // namespace
