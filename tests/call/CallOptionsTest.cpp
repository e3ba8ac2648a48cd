// The demo's options: each refusal names the option and why in one line,
// and a call's options are filled in from the codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CallOptions.h"

namespace {

// Runs argument lists through the parse step and then the check step, and compares the verdict,
// the reason and the resulting options with expected values. One table drives the refusals and
// acceptances: a row's arguments go in, and its expected text is searched for in the reason.
// Separate tests cover the picture size left in the options, the two forms of the help text, the
// direction and rotation codes, and base64 decoding. The argument lists hold bare pointers, so the
// strings behind them must outlive the parse.
struct OptionCase {
    std::vector<const char*> args;
    const char* refusal;  // a part of the reason; null: accepted
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OptionCase; without it a failing row would be shown as raw bytes instead of its command line.
void PrintTo(const OptionCase& c, std::ostream* out) {
    for (const char* a : c.args) *out << a << " ";
}

bool Parse(const std::vector<const char*>& args, CallOptions* o, std::string* why) {
    // The first slot stands for the program name, as in main, so the row's own arguments start at
    // index 1.
    std::vector<const char*> argv = {"ve_call"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The check runs only if the parse succeeds, so a syntax error is reported before any rule
    // about how options combine.
    return CallParseOptions(static_cast<int>(argv.size()), argv.data(), o, why) && CallCheckOptions(o, why);
}

class CallOptionsRefusal : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CallOptionsRefusal, NamesTheOptionAndWhyInOneLine) {
    const OptionCase& c = GetParam();
    CallOptions o;
    std::string why;
    const bool ok = Parse(c.args, &o, &why);
    // Accepted rows must leave here: searching the reason for a null pointer below would be
    // undefined.
    if (!c.refusal) {
        EXPECT_TRUE(ok) << why;
        return;
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(std::string::npos, why.find(c.refusal)) << why;
    EXPECT_EQ(std::string::npos, why.find('\n')) << why;
}

const char* const kTwin[] = {"--name", "A", "--peer", "B"};
// Supplies a valid far end, so that a row fails for the option it adds and not for a missing peer.
// Rows about the far end itself, or about a far end given by port, spell out their arguments
// instead.
std::vector<const char*> Twin(std::vector<const char*> more) {
    std::vector<const char*> args(std::begin(kTwin), std::end(kTwin));
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Each refused row should break just the rule it names. Width 641 lies within 96 to 4096 but is
// odd; 642 is even, yet 642 / 4 leaves 2, so it reaches the H.263+ rule; 5000 comes with a height
// so that the pairing rule stays out of it. Without a name generator the cases are numbered by
// position, so a row put in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Table, CallOptionsRefusal,
    ::testing::Values(
        OptionCase{Twin({"--srtp", "yes"}), "--srtp yes: must be 0 or 1"},
        OptionCase{Twin({"--dump-pictures", "2"}), "--dump-pictures 2: must be 0 or 1"},
        OptionCase{Twin({"--codec", "vp8"}), "--codec vp8: must be one of h264, h265, h263p, h263"},
        OptionCase{Twin({"--seconds", "0"}), "--seconds 0: must be a whole number from 1 to 3600"},
        OptionCase{Twin({"--seconds", "abc"}), "--seconds abc: must be a whole number"},
        OptionCase{Twin({"--seconds", "-3"}), "--seconds -3: must be a whole number"},
        OptionCase{Twin({"--seconds", "99999999999"}), "--seconds 99999999999"},
        OptionCase{Twin({"--seconds"}), "--seconds: needs a value"},
        OptionCase{Twin({"--fps", "61"}), "--fps 61: must be a whole number from 1 to 60"},
        OptionCase{Twin({"--width", "5000", "--height", "640"}), "--width 5000: must be a whole number from 96 to 4096"},
        OptionCase{Twin({"--width", "640"}), "--width and --height go together"},
        OptionCase{Twin({"--width", "641", "--height", "480"}), "must be even"},
        OptionCase{Twin({"--codec", "h263", "--width", "640", "--height", "480"}), "H.263 takes 176x144"},
        OptionCase{Twin({"--codec", "h263p", "--width", "642", "--height", "480"}), "multiples of 4"},
        OptionCase{Twin({"--bogus", "1"}), "--bogus: unknown option"},
        OptionCase{Twin({"--rekey-every", "2"}), "--rekey-every 2: needs --srtp 1"},
        OptionCase{Twin({"--drop-every", "1"}), "--drop-every 1"},
        OptionCase{Twin({"--direction", "both"}), "--direction both: must be one of sendrecv, sendonly, recvonly"},
        OptionCase{Twin({"--send-pt", "20"}), "--send-pt 20: 20 is the keep-alive's payload type"},
        OptionCase{Twin({"--recv-pt", "128"}), "--recv-pt 128: must be a whole number from 0 to 127"},
        OptionCase{Twin({"--remote-port", "40000"}), "give one far end"},
        OptionCase{Twin({"--codec", "h265", "--sprop-parameter-sets", "Z0LA,aM4="}), "--sprop-parameter-sets: H.264 only"},
        OptionCase{{"--name", "A", "--peer", "A"}, "--peer A: must differ from --name"},
        OptionCase{{"--name", "A"}, "no far end"},
        OptionCase{{"--remote-port", "40001"}, "--remote-port 40001: must be an even port"},
        OptionCase{{"--remote-port", "40000", "--srtp", "1"}, "--srtp 1: the keys are made for a twin"},
        OptionCase{{"--remote-port", "40000", "--codec", "h265", "--sprop-parameter-sets", "Z0LA,aM4="},
                   "--sprop-parameter-sets: H.264 only"},
        OptionCase{{"--remote-port", "40000", "--sprop-parameter-sets", "Z0LA"}, "separated by one comma"},
        OptionCase{{"--remote-port", "40000", "--sprop-parameter-sets", "Z0L@,aM4="}, "not base64"},
        OptionCase{{"--remote-port", "40000", "--codec", "h264", "--sprop-vps", "QAE="}, "H.265 only"},
        // Accepted.
        OptionCase{Twin({"--srtp", "1", "--rekey-every", "2", "--dump-pictures", "0"}), nullptr},
        OptionCase{Twin({"--codec", "h263p", "--width", "1280", "--height", "720", "--fps", "60"}), nullptr},
        OptionCase{{"--remote-port", "40000", "--local-port", "40002", "--direction", "recvonly", "--recv-pt", "96",
                    "--cvo-id", "7", "--sprop-parameter-sets", "Z0LAHtoHgUbAWoCAgKAAAAMAIAAAB5HixdQ=,aM48gA=="},
                   nullptr},
        OptionCase{{"--remote-port", "40000", "--codec", "h265", "--sprop-vps", "QAEMAf//AWAAAAMAkAAAAwAAAwBaugJA",
                    "--sprop-sps", "QgEBAWAAAAMAkAAAAwAAAwBaoA8IAoFlukpML/8AAQABagICAggAAAMACAAAAwDwQA==",
                    "--sprop-pps", "RAHAcYMS"},
                   nullptr}));

TEST(CallOptions, FillsInTheCodecsSizeAndKeepsAGivenOne) {
    struct Row {
        const char* codec;
        int width, height;  // given; 0: none
        int expectedWidth, expectedHeight;
    };
    // The last row asks for 1280x720 with h264, whose filled-in size is 480x640, so an overwritten
    // size would show.
    const Row rows[] = {{"h264", 0, 0, 480, 640}, {"h265", 0, 0, 480, 640}, {"h263p", 0, 0, 176, 144},
                        {"h263", 0, 0, 176, 144}, {"h264", 1280, 720, 1280, 720}};
    for (const Row& row : rows) {
        CallOptions o;
        std::string why;
        // Named strings, because the argument list keeps only their c_str() pointers until the
        // parse is done.
        std::string w = std::to_string(row.width), h = std::to_string(row.height);
        std::vector<const char*> args = Twin({"--codec", row.codec});
        // Width and height are added as a pair, since one alone is refused; a width of 0 adds
        // neither.
        if (row.width) args.insert(args.end(), {"--width", w.c_str(), "--height", h.c_str()});
        ASSERT_TRUE(Parse(args, &o, &why)) << why;
        EXPECT_EQ(row.expectedWidth, o.width) << row.codec;
        EXPECT_EQ(row.expectedHeight, o.height) << row.codec;
    }
}

TEST(CallOptions, TheCallsHelpLeavesOutWhatEachSideIsGiven) {
    const std::string call = CallOptionsHelp(true);
    const std::string all = CallOptionsHelp(false);
    for (const char* option : {"--seconds", "--codec", "--direction", "--srtp 0|1", "--rekey-every", "--send-pt",
                               "--cvo-id", "--front"}) {
        EXPECT_NE(std::string::npos, call.find(option)) << option;
        EXPECT_NE(std::string::npos, all.find(option)) << option;
    }
    // Set per side, or for another program at the far end.
    for (const char* option : {"--name NAME", "--peer NAME", "--dir DIR", "--camera", "--summary-file", "--remote-port",
                               "--local-port", "--sprop-parameter-sets", "--make-pictures"}) {
        // The search is for plain substrings, hence the placeholders in the names: "--dir" alone
        // would match inside "--direction", which this help does contain. The second expectation
        // keeps the first honest, as a misspelt option would be absent from both texts.
        EXPECT_EQ(std::string::npos, call.find(option)) << option;
        EXPECT_NE(std::string::npos, all.find(option)) << option;
    }
}

TEST(CallOptions, DirectionsAndTheRotationThatShowsAPictureUpright) {
    // The codes combine as bits: sending is 1, receiving is 2, and both together give 3.
    EXPECT_EQ(3, CallDirectionCode("sendrecv"));
    EXPECT_EQ(1, CallDirectionCode("sendonly"));
    EXPECT_EQ(2, CallDirectionCode("recvonly"));
    // A landscape picture needs the handset turned a quarter: its camera's
    // sensor lies across a handset held upright.
    EXPECT_EQ(0, CallRotationForSize(480, 640));
    // A square picture counts as upright; among these sizes only those wider than high give 1.
    EXPECT_EQ(0, CallRotationForSize(480, 480));
    EXPECT_EQ(1, CallRotationForSize(176, 144));
    EXPECT_EQ(1, CallRotationForSize(1280, 720));
}

TEST(CallDecodeBase64, DecodesWithOrWithoutPaddingAndRefusesOtherCharacters) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(CallDecodeBase64("aM48gA==", &bytes));
    EXPECT_EQ((std::vector<uint8_t>{0x68, 0xce, 0x3c, 0x80}), bytes);
    // Six characters carry 36 bits, which is four whole bytes with 4 bits left over. The vector
    // still holds the previous result, so a size of 4 also shows that decoding replaces the
    // contents and does not append.
    ASSERT_TRUE(CallDecodeBase64("aM48gA", &bytes));
    EXPECT_EQ(4u, bytes.size());
    EXPECT_FALSE(CallDecodeBase64("aM4@", &bytes));
    // One character carries only 6 bits, too few for a byte.
    EXPECT_FALSE(CallDecodeBase64("a", &bytes));
    // Padding fills a group of four characters, so a third sign after these six is one too many.
    EXPECT_FALSE(CallDecodeBase64("aM48gA===", &bytes));
}

}  // namespace
