// The CNAME letter coding, the supported-model letters, the model
// negotiation, the scaling-factor letter and the offered factors.
#include <string.h>

#include "VireoTestUtil.h"

namespace vireo_test {
namespace {

TEST(VireoLetterCoding, HexToAlphabetTable) {
    struct Row {
        const char* in;
        bool ok;
        const char* out;
    } rows[] = {
        {"0", true, "A"},      {"1", true, "B"},  {"9", true, "J"}, {"A", true, "K"}, {"F", true, "P"},
        {"10", true, "BA"},    {"", true, ""},    {"1a", false, "B"},  // lower case stops the coding
        {"1G3", false, "B"},
    };
    for (const Row& row : rows) {
        char text[8];
        // The conversion overwrites its argument, so each row is copied into a writable buffer.
        // When a character is refused, the text is cut there: "1G3" becomes "B".
        strcpy(text, row.in);
        EXPECT_EQ(CAIScaler::ConvertHexToAlphabet(text), row.ok) << row.in;
        EXPECT_STREQ(text, row.out) << row.in;
    }
}

// The length, not the terminator, bounds this conversion. Zero or a negative length converts
// nothing and succeeds. A refused letter ends the work but, unlike in the other direction, the
// rest of the text stays: "BQ" becomes "1Q". With length 4 on "B", the first letter becomes "1"
// and the terminator is then refused, which gives false.
TEST(VireoLetterCoding, AlphabetToHexTable) {
    struct Row {
        const char* in;
        int length;
        bool ok;
        const char* out;  // the text after the call
    } rows[] = {
        {"A", 1, true, "0"},  {"B", 1, true, "1"},    {"J", 1, true, "9"}, {"K", 1, true, "A"},
        {"P", 1, true, "F"},  {"BA", 2, true, "10"},  {"Q", 1, false, "Q"}, {"a", 1, false, "a"},
        {"BQ", 2, false, "1Q"}, {"B", 0, true, "B"},  {"B", -3, true, "B"},
        {"B", 4, false, "1"},  // the terminator is not a letter
    };
    for (const Row& row : rows) {
        char text[8];
        strcpy(text, row.in);
        EXPECT_EQ(CAIScaler::ConvertAlphabetToHex(text, row.length), row.ok) << row.in << " " << row.length;
        EXPECT_STREQ(text, row.out) << row.in << " " << row.length;
    }
}

using VireoLetters = ScalerFixture;

// Without an open library there are no near letters, so negotiation must fail whatever the far end
// sends, and a null far text must be survived and logged as well.
TEST_F(VireoLetters, SupportedVersionIsNullWhileTheLibraryIsClosed) {
    EXPECT_EQ(m_scaler->GetSupportedVersion(), nullptr);
    EXPECT_FALSE(m_scaler->SetCurrentVersion("B"));
    EXPECT_TRUE(LogRecorder::Get().Contains("Version strings are NULL. Far end  B, near End (null)"));
    EXPECT_FALSE(m_scaler->SetCurrentVersion(nullptr));
    EXPECT_TRUE(LogRecorder::Get().Contains("Version strings are NULL. Far end  (null), near End (null)"));
}

// One model table with the letters it must produce. The table maps a model number to pairs of
// source and target size codes; the name becomes part of the test's name, so it may hold only
// characters that GoogleTest accepts there.
struct ModelCase {
    const char* name;
    vo_model_table models;
    const char* letters;
};

class VireoSupportedLetters : public ScalerFixture, public ::testing::WithParamInterface<ModelCase> {};

// The lowest model number decides, and only 1 gives "B": models 1 and 2 together give "B", while
// model 2 alone gives "A", the same as model 0 or an empty table.
TEST_P(VireoSupportedLetters, FollowTheLowestModel) {
    m_standIn.setModels(&GetParam().models);
    LoadAndWait(0);
    const char* letters = m_scaler->GetSupportedVersion();
    ASSERT_NE(letters, nullptr);
    EXPECT_STREQ(letters, GetParam().letters);
    // Built once and cached.
    EXPECT_EQ(m_scaler->GetSupportedVersion(), letters);
}

INSTANTIATE_TEST_SUITE_P(Vireo, VireoSupportedLetters,
                         ::testing::Values(ModelCase{"OnlyModel1", {{1, {{2, 4}}}}, "B"},
                                           ModelCase{"Models0And1", {{0, {}}, {1, {}}}, "A"},
                                           ModelCase{"Models1And2", {{1, {}}, {2, {}}}, "B"},
                                           ModelCase{"OnlyModel2", {{2, {{2, 4}}}}, "A"},
                                           ModelCase{"Empty", {}, "A"}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// Only the last letter of each side counts. In these rows the version is the place of the highest
// set bit of the common value, counted from 1: 15 against 8 has 8 in common and gives version 4,
// and 3 gives 2. A common value of 0 returns false and sets version 0, whereas a letter that
// cannot be converted returns false and leaves the version alone.
TEST_F(VireoLetters, NegotiationTable) {
    LoadAndWait(0);
    ASSERT_STREQ(m_scaler->GetSupportedVersion(), "B");
    struct Row {
        const char* farLetters;
        const char* nearLetters;
        bool result;
        int version;  // after the call; -1: unchanged
        const char* line;
    } rows[] = {
        {"B", "B", true, 1, "FarVersion 1, nearVersion 1, CommonVersion 1"},
        {"A", "B", false, 0, "FarVersion 0, nearVersion 1, CommonVersion 0"},
        {"BA", "B", false, 0, "CommonVersion 0"},  // the last letter of each: "A" against "B"
        {"D", "D", true, 2, "FarVersion 3, nearVersion 3, CommonVersion 3"},
        {"P", "DA", false, 0, "FarVersion 15, nearVersion 0, CommonVersion 0"},  // "P" against "A"
        {"PP", "I", true, 4, "FarVersion 15, nearVersion 8, CommonVersion 8"},
        {"Q", "B", false, -1, "Far end conversion to Hex failed Q"},
        {"B", "b", false, -1, "Near end conversion to Hex failed b"},
        {"", "B", false, 0, "FarVersion 0, nearVersion 0, CommonVersion 0"},
    };
    for (const Row& row : rows) {
        // Version 2 before each row, so that "unchanged" shows.
        CAIScalerTestPeer::SetNearLetters(m_scaler, "D");
        ASSERT_TRUE(m_scaler->SetCurrentVersion("D"));
        ASSERT_EQ(m_scaler->GetCurrentVersion(), 2);
        CAIScalerTestPeer::SetNearLetters(m_scaler, row.nearLetters);
        // The preparing negotiation logs the very line that the "D" against "D" row looks for, so
        // the log is emptied before the call under test.
        LogRecorder::Get().Clear();
        EXPECT_EQ(m_scaler->SetCurrentVersion(row.farLetters), row.result) << row.farLetters << "/" << row.nearLetters;
        EXPECT_EQ(m_scaler->GetCurrentVersion(), row.version < 0 ? 2 : row.version)
            << row.farLetters << "/" << row.nearLetters;
        EXPECT_TRUE(LogRecorder::Get().Contains(row.line)) << row.line;
    }
}

TEST_F(VireoLetters, ScalingFactorTable) {
    struct Row {
        // Picks the overload to call; the column for the other one is ignored.
        int set;      // 0: float, 1: code
        float factor;
        AI_SCALE_FACTOR code;
        const char* letter;
    } rows[] = {
        {0, 2.0f, AI_SCALE_FACTOR_NONE, "B"},  {0, 1.5f, AI_SCALE_FACTOR_NONE, "A"},
        {0, 1.999f, AI_SCALE_FACTOR_NONE, "B"}, {0, 2.01f, AI_SCALE_FACTOR_NONE, "A"},
        {1, 0.0f, AI_SCALE_FACTOR_2_0, "B"},   {1, 0.0f, AI_SCALE_FACTOR_NOT_SET, "P"},
        {1, 0.0f, AI_SCALE_FACTOR_NONE, "A"},  {1, 0.0f, (AI_SCALE_FACTOR)300, "P"},  // one letter only
    };
    for (const Row& row : rows) {
        if (row.set == 0) {
            m_scaler->SetCurrentScalingFactor(row.factor);
        } else {
            m_scaler->SetCurrentScalingFactor(row.code);
        }
        // Filled with a letter on purpose: the result needs both bytes, and a missing terminator
        // would show in the comparison.
        char out[2] = {'x', 'x'};
        EXPECT_TRUE(m_scaler->GetCurrentScalingFactor(out));
        EXPECT_STREQ(out, row.letter) << row.factor << " " << (int)row.code;
    }
    // A reset takes the factor back to "P", the letter for a factor that is not set, and the
    // version back to 0.
    m_scaler->ResetAIScaler();
    char out[2];
    m_scaler->GetCurrentScalingFactor(out);
    EXPECT_STREQ(out, "P");
    EXPECT_EQ(m_scaler->GetCurrentVersion(), 0);
    EXPECT_EQ(CAIScaler::ConvertScaleFactorEnumToFloat(AI_SCALE_FACTOR_2_0), 2.0f);
    EXPECT_EQ(CAIScaler::ConvertScaleFactorEnumToFloat(AI_SCALE_FACTOR_NOT_SET), 0.0f);
    EXPECT_EQ(CAIScaler::ConvertScaleFactorFloatToEnum(2.0f), AI_SCALE_FACTOR_2_0);
}

TEST_F(VireoLetters, OfferedFactorsComeFromTheNegotiatedModel) {
    // Target codes 9 and 0 have no width: they are skipped, not read.
    const vo_model_table models = {{1, {{2, 4}, {2, 9}, {2, 0}, {1, 2}, {2, 1}}}};
    m_standIn.setModels(&models);
    EXPECT_TRUE(m_scaler->GetSupportedScalingFactors(640, 480, true).empty());  // not loaded
    LoadAndWait(0);
    ASSERT_NE(m_scaler->GetSupportedVersion(), nullptr);
    EXPECT_TRUE(m_scaler->GetSupportedScalingFactors(640, 480, true).empty());  // version 0
    ASSERT_TRUE(m_scaler->SetCurrentVersion("B"));
    // Code 2 is the one that matches 640x480, so {2, 4} gives 2.0 and {2, 1} gives 0.5, while {1,
    // 2} belongs to 320x240. The last argument only turns the order round here.
    EXPECT_EQ(m_scaler->GetSupportedScalingFactors(640, 480, true), (std::vector<float>{2.0f, 0.5f}));
    EXPECT_EQ(m_scaler->GetSupportedScalingFactors(640, 480, false), (std::vector<float>{0.5f, 2.0f}));
    EXPECT_EQ(m_scaler->GetSupportedScalingFactors(320, 240, true), (std::vector<float>{2.0f}));
    EXPECT_TRUE(m_scaler->GetSupportedScalingFactors(800, 600, true).empty());  // no code
}

}  // namespace
}  // namespace vireo_test
