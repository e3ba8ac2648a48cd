// NAL processing on hand-made frames: what reaches the real packetiser, in
// which order and with which marks, the parameter-set caches, the SPS
// constraint byte, the pacing values and the recording stream.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EncoderTestSupport.h"
#include "EncoderTestUnits.h"
#include "HangGuard.h"
#include "media/MediaCodecTesting.h"

namespace {

using namespace enctest;
using Bytes = std::vector<uint8_t>;
using Peer = CMediaCodecEncoderTestPeer;

// Runs hand-made frames through the encoder's output-side steps and compares what comes out of the
// packetiser and the recording callback. The encoder is never initialised: Use gives it a sender
// record and, through the peer, a codec record and work buffer, and Send puts a frame into that
// buffer and calls the step for the codec type. Parameter sets cached by one Send stay for the
// next, so many tests send a configuration frame before a picture. Except where a test starts a
// thread of its own, the steps and the callbacks they make run on the test's thread.
class EncoderNal : public ::testing::Test {
 protected:
  void Use(int type, int headerSpacing = 0, int fps = 15) {
    m_type = type;
    m_send.reset(new FakeSendData(type));
    m_encoder.setFpSendData(m_send.get());
    Peer::Prepare(m_encoder, enctest::CodecInfo(type, 176, 144, fps, 384000, 60, headerSpacing));
  }
  // The work buffer belongs to the peer, so it is taken back here, before the encoder is destroyed
  // with the fixture.
  void TearDown() override { Peer::Release(m_encoder); }

  // Processes one frame and returns the NAL type and marker of every payload.
  std::vector<std::pair<int, bool>> Send(const Bytes& frame) {
    // Drops the payloads of earlier frames, so the result, and a later look at Payloads(), covers
    // the last frame sent.
    m_send->ClearPayloads();
    Peer::SetFrame(m_encoder, frame);
    const unsigned size = static_cast<unsigned>(frame.size());
    if (m_type == KMR_CODEC_H264) {
      Peer::ProcessH264(m_encoder, size);
    } else if (m_type == KMR_CODEC_H265) {
      Peer::ProcessHEVC(m_encoder, size);
    } else {
      Peer::ProcessH263(m_encoder, size);
    }
    std::vector<std::pair<int, bool>> out;
    // There is one entry per payload, not per unit: a unit split into fragments would appear
    // several times. The units used in these tables are short enough to give one payload each.
    for (const Payload& p : m_send->Payloads()) {
      bool starts;
      out.emplace_back(enctest::PayloadNalType(m_type, p, &starts), p.marker);
    }
    return out;
  }

  int m_type = 0;
  std::unique_ptr<FakeSendData> m_send;
  // Declared after m_send and so destroyed before it, while the sender record it points to still
  // exists.
  CMediaCodecEncoder m_encoder;
};

using Sent = std::vector<std::pair<int, bool>>;

// A run of frames through one encoder. The earlier ones set up the caches that decide what the
// last one sends; each pair in sent is a unit type and its marker.
struct NalCase {
  const char* label;
  int type;
  std::vector<Bytes> frames;  // processed in order; only the last one's output is checked
  Sent sent;
};

// Cached parameter sets go out ahead of a key picture, each with a marker of its own, while of
// several slices in one picture the last alone has it. The first unit decides the fate of the
// buffer: an SEI behind the parameter sets is left out and the rest is sent, but a buffer led by
// an SEI or AUD is dropped whole, even if an IDR follows.
const NalCase kNalCases[] = {
    {"H264ConfigSendsNothing", KMR_CODEC_H264, {Join({kSps, kPps})}, {}},
    {"H264IdrGetsSpsAndPps", KMR_CODEC_H264, {Join({kSps, kPps}), kIdr}, {{7, true}, {8, true}, {5, true}}},
    {"H264PAlone", KMR_CODEC_H264, {Join({kSps, kPps}), kP}, {{1, true}}},
    {"H264IdrWithoutCacheAlone", KMR_CODEC_H264, {kIdr}, {{5, true}}},
    {"H264InBandSeiDropped", KMR_CODEC_H264, {Join({kSps, kPps, kSei, kIdr})}, {{7, true}, {8, true}, {5, true}}},
    // Every slice of an IDR that comes behind its parameter sets is sent.
    {"H264InBandTwoSlices", KMR_CODEC_H264, {Join({kSps, kPps, kIdr, kIdrB})},
     {{7, true}, {8, true}, {5, false}, {5, true}}},
    {"H264SeiLedDropped", KMR_CODEC_H264, {Join({kSps, kPps}), Join({kSei, kIdr})}, {}},
    {"H264AudLedDropped", KMR_CODEC_H264, {Join({kAud, kP})}, {}},
    {"H264PpsCachedOnly", KMR_CODEC_H264, {kPps}, {}},
    {"H265ConfigSendsNothing", KMR_CODEC_H265, {Join({kVps, kHsps, kHpps})}, {}},
    {"H265IdrWRadl", KMR_CODEC_H265, {Join({kVps, kHsps, kHpps}), kIdrW},
     {{32, true}, {33, true}, {34, true}, {19, true}}},
    {"H265IdrNLp", KMR_CODEC_H265, {Join({kVps, kHsps, kHpps}), kIdrN},
     {{32, true}, {33, true}, {34, true}, {20, true}}},
    {"H265TrailRIntra", KMR_CODEC_H265, {Join({kVps, kHsps, kHpps}), kTrailI},
     {{32, true}, {33, true}, {34, true}, {1, true}}},
    {"H265TrailRInter", KMR_CODEC_H265, {Join({kVps, kHsps, kHpps}), kTrailP}, {{1, true}}},
    {"H265CraDropped", KMR_CODEC_H265, {Join({kVps, kHsps, kHpps}), kCra}, {}},
    {"H265TrailNDropped", KMR_CODEC_H265, {Join({kVps, kHsps, kHpps}), kTrailN}, {}},
    {"H265InBandIdr", KMR_CODEC_H265, {Join({kVps, kHsps, kHpps, kIdrW})},
     {{32, true}, {33, true}, {34, true}, {19, true}}},
    // A buffer led by an SPS does not cache the VPS that follows it.
    {"H265SpsLedSkipsVps", KMR_CODEC_H265, {Join({kHsps, kVps, kHpps}), kIdrW},
     {{33, true}, {34, true}, {19, true}}},
};

class EncoderNalTable : public EncoderNal, public ::testing::WithParamInterface<NalCase> {};

TEST_P(EncoderNalTable, SendsTheUnitsInOrder) {
  const NalCase& c = GetParam();
  Use(c.type);
  Sent sent;
  // Each pass overwrites the result, so sent ends as the output of the last frame while the caches
  // carry over.
  for (const Bytes& f : c.frames) sent = Send(f);
  EXPECT_EQ(sent, c.sent);
}

INSTANTIATE_TEST_SUITE_P(Frames, EncoderNalTable, ::testing::ValuesIn(kNalCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(EncoderNal, UnknownTypeIsLogged) {
  enctest::LogCapture log;
  Use(KMR_CODEC_H264);
  EXPECT_TRUE(Send(Join({kAud, kP})).empty());
  // The logged number is the decoded type, not the header byte: 0x09 & 0x1F = 9 here, and 0x2A >>
  // 1 = 21 for the H.265 unit below.
  EXPECT_TRUE(log.Has("[F#]Unknowned type(9)"));
  Use(KMR_CODEC_H265);
  EXPECT_TRUE(Send(kCra).empty());
  EXPECT_TRUE(log.Has("[F#]Unknowned type(21)"));
}

// The first three numbers are the negotiated values in the codec record, the next three the bytes
// of the encoder's own SPS, and the last is the constraint byte expected in the payload.
struct SpsCase {
  const char* label;
  int profile, level, constraint;
  uint8_t spsProfile, spsConstraint, spsLevel;
  uint8_t sentConstraint;
};

// The negotiated constraint byte replaces the encoder's when profile and level both agree. In the
// first case 66 is 0x42 and 30 is 0x1E, so 0xC0 becomes 0xE0. Profile 77 or level 31 does not
// match those bytes, and 0xC0 stays.
const SpsCase kSpsCases[] = {
    {"Rewritten", 66, 30, 0xE0, 0x42, 0xC0, 0x1E, 0xE0},
    {"OtherProfileKept", 77, 30, 0xE0, 0x42, 0xC0, 0x1E, 0xC0},
    {"OtherLevelKept", 66, 31, 0xE0, 0x42, 0xC0, 0x1E, 0xC0},
    {"SameByteKept", 66, 30, 0xC0, 0x42, 0xC0, 0x1E, 0xC0},
};

class EncoderSpsRewrite : public EncoderNal, public ::testing::WithParamInterface<SpsCase> {};

TEST_P(EncoderSpsRewrite, ConstraintByteFollowsTheNegotiatedValue) {
  const SpsCase& c = GetParam();
  m_type = KMR_CODEC_H264;
  m_send.reset(new FakeSendData(KMR_CODEC_H264));
  m_encoder.setFpSendData(m_send.get());
  // Calls the peer directly because Use has no way to pass profile, level and constraint byte.
  Peer::Prepare(m_encoder, enctest::CodecInfo(KMR_CODEC_H264, 176, 144, 15, 384000, 60, 0, c.profile,
                                              c.level, c.constraint));
  const Bytes sps = Nal({0x67, c.spsProfile, c.spsConstraint, c.spsLevel}, 6);
  Send(Join({sps, kPps}));
  Send(kIdr);
  const std::vector<Payload> p = m_send->Payloads();
  // SPS, PPS and IDR. A payload begins at the unit's header, without the start code, so the
  // profile is at index 1, the constraint byte at 2 and the level at 3.
  ASSERT_EQ(p.size(), 3u);
  ASSERT_GE(p[0].bytes.size(), 4u);
  EXPECT_EQ(p[0].bytes[2], c.sentConstraint);
  EXPECT_EQ(p[0].bytes[1], c.spsProfile);
  EXPECT_EQ(p[0].bytes[3], c.spsLevel);
}

INSTANTIATE_TEST_SUITE_P(Sps, EncoderSpsRewrite, ::testing::ValuesIn(kSpsCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(EncoderNal, OversizedParameterSetIsRefusedAndTheOldOneKept) {
  Use(KMR_CODEC_H264);
  Send(Join({kSps, kPps}));
  // With start code and header these are 4 + 4 + 400 = 408 and 4 + 2 + 300 = 306 bytes, against 14
  // and 10 for the sets already cached.
  const Bytes bigSps = Nal({0x67, 0x42, 0xC0, 0x1E}, 400);
  const Bytes bigPps = Nal({0x68, 0xCE}, 300);
  Send(Join({bigSps, bigPps}));
  EXPECT_EQ(Peer::Sps(m_encoder).size(), kSps.size());
  EXPECT_EQ(Peer::PpsLen(m_encoder), static_cast<int>(kPps.size()));
  // Repeats the PPS check by another route, since what leads the buffer decides how it is handled.
  Send(bigPps);  // a buffer led by a PPS
  EXPECT_EQ(Peer::PpsLen(m_encoder), static_cast<int>(kPps.size()));
}

TEST_F(EncoderNal, NoSenderRecordStillFillsTheCaches) {
  m_type = KMR_CODEC_H265;
  // No sender record is set, so nothing can be packetised. The configuration frame must still fill
  // the caches, and the IDR after it must pass without touching them.
  Peer::Prepare(m_encoder, enctest::CodecInfo(KMR_CODEC_H265, 176, 144, 15, 384000, 60));
  Peer::SetFrame(m_encoder, Join({kVps, kHsps, kHpps}));
  Peer::ProcessHEVC(m_encoder, static_cast<unsigned>(Join({kVps, kHsps, kHpps}).size()));
  Peer::SetFrame(m_encoder, kIdrW);
  Peer::ProcessHEVC(m_encoder, static_cast<unsigned>(kIdrW.size()));
  // Cached lengths include the 4-byte start code, so the VPS counts 4 + 2 + 8 = 14 bytes.
  EXPECT_EQ(Peer::VpsLen(m_encoder), static_cast<int>(kVps.size()));
  EXPECT_EQ(Peer::Sps(m_encoder).size(), kHsps.size());
}

TEST_F(EncoderNal, SlicedFrameEndsWithTheOnlyMarker) {
  // The header spacing of 1100 turns on multi-slice output, where a frame is cut at its start
  // codes and each unit is sent separately.
  Use(KMR_CODEC_H264, 1100);
  EXPECT_EQ(Send(Join({kP, kP, kP})), (Sent{{1, false}, {1, false}, {1, true}}));
  EXPECT_EQ(Send(kP), (Sent{{1, true}}));  // no start code after offset 0: one unit
}

TEST_F(EncoderNal, EveryUnitCarriesTheFrameTags) {
  Use(KMR_CODEC_H264);
  m_encoder.SetCVOGranularity(true);
  Send(Join({kSps, kPps}));
  // Set after the configuration frame, so the check covers parameter sets that were cached earlier
  // and now go out with the tags of the picture they lead.
  Peer::SetTags(m_encoder, 0x0B, 123456);
  Send(kIdr);
  const std::vector<Payload> p = m_send->Payloads();
  ASSERT_EQ(p.size(), 3u);
  for (const Payload& x : p) {
    EXPECT_EQ(x.cvo, 0x0B);
    EXPECT_EQ(x.captureMs, 123456u);
  }
}

// A frame length, a send window and a longest pause, followed by the two values the computation
// should give back.
struct SleepCase {
  const char* label;
  unsigned len;
  int window, maxPause;
  int pause, k;
};

// Longer frames get shorter pauses. At a spacing of 1100, 40000 bytes make about 36 slices, and 36
// pauses of 3 take 108 of the window of 120. A frame of 500 bytes fits in one slice and stops at
// the longest pause, 10. With no window the pause is 1 and k is 0.
const SleepCase kSleepCases[] = {
    {"FiveKb", 5000, 53, 10, 10, 1},
    {"FortyKbStretched", 40000, 120, 20, 3, 1},
    {"SixtyKbEveryOther", 60000, 120, 20, 1, 2},
    {"SmallFrameCapped", 500, 53, 10, 10, 1},
    {"NoWindow", 5000, 0, 10, 1, 0},
};

class EncoderSleepTime : public EncoderNal, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(EncoderSleepTime, SpreadsSlicesOverTheWindow) {
  const SleepCase& c = GetParam();
  Use(KMR_CODEC_H264, 1100);
  // Starting at -1, which no case expects, shows that both outputs are written.
  int pause = -1, k = -1;
  Peer::SleepTime(m_encoder, c.window, c.maxPause, c.len, &pause, &k);
  EXPECT_EQ(pause, c.pause);
  EXPECT_EQ(k, c.k);
}

INSTANTIATE_TEST_SUITE_P(Slicer, EncoderSleepTime, ::testing::ValuesIn(kSleepCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(EncoderNal, SleepTimeIsOneWithoutMultiSlice) {
  Use(KMR_CODEC_H264, 0);
  int pause = -1, k = -1;
  // Even 50000 bytes with a window of 53 give 1 and 1 when the spacing is 0, so the length plays
  // no part without slicing.
  Peer::SleepTime(m_encoder, 53, 10, 50000, &pause, &k);
  EXPECT_EQ(pause, 1);
  EXPECT_EQ(k, 1);
}

// The send-time factor and loss level going in, then the descriptor's window and pause and the
// factor left afterwards.
struct PacingCase {
  const char* label;
  int type;
  int factor, lossLevel;
  int window, maxPause, factorAfter;
};

// For H.264 and H.265 the factor picks the window and raises the longest pause from 10 to 20; loss
// levels 4 and 5 raise the pause to 25 and leave the window alone. H.263 takes neither into
// account and keeps its factor.
const PacingCase kPacingCases[] = {
    {"H264Plain", KMR_CODEC_H264, 0, 2, 53, 10, 0},
    {"H264Factor2", KMR_CODEC_H264, 2, 2, 120, 20, 0},
    {"H264Factor3", KMR_CODEC_H264, 3, 2, 186, 20, 0},
    {"H265Factor2", KMR_CODEC_H265, 2, 2, 106, 20, 0},
    {"H265Factor3", KMR_CODEC_H265, 3, 2, 160, 20, 0},
    {"H264HeavyLoss", KMR_CODEC_H264, 2, 4, 120, 25, 0},
    {"H265HeavyLossPlain", KMR_CODEC_H265, 0, 5, 53, 25, 0},
    {"H263KeepsFactor", KMR_CODEC_H263, 2, 4, 53, 10, 2},
};

class EncoderPacing : public EncoderNal, public ::testing::WithParamInterface<PacingCase> {};

TEST_P(EncoderPacing, WindowAndPauseFollowTheFactor) {
  const PacingCase& c = GetParam();
  Use(c.type);
  Peer::SetSendTimeFactor(m_encoder, c.factor);
  Peer::SetLossLevel(m_encoder, c.lossLevel);
  // Building the descriptor has a side effect: for H.264 and H.265 it uses up the factor, which is
  // why factorAfter is 0 there. A second call would see the plain window.
  const RTP_MEDIA_DSC dsc = Peer::Descriptor(m_encoder, c.type == KMR_CODEC_H263);
  EXPECT_EQ(dsc.nSendWindow, c.window);
  EXPECT_EQ(dsc.nMaxPause, c.maxPause);
  EXPECT_EQ(Peer::SendTimeFactor(m_encoder), c.factorAfter);
}

INSTANTIATE_TEST_SUITE_P(Pacing, EncoderPacing, ::testing::ValuesIn(kPacingCases),
                         [](const auto& info) { return std::string(info.param.label); });

struct H263Case {
  const char* label;
  Bytes picture;
  bool intra;
};

// In a baseline picture bit 1 of byte 4 is the type: clear in 0x08 (intra), set in 0x0A (inter).
// In 0x1C the three format bits are 111, which marks the extended header, and the type is read
// from byte 7 instead: 0x03 is intra, 0x07 inter. Seven bytes end before that position, so the
// answer is false.
const H263Case kH263Cases[] = {
    {"TooShort", {0, 0, 0x80, 0}, false},
    {"NoStartCode", {0, 1, 0x80, 0, 0x08, 0, 0, 0}, false},
    {"BaselineIntra", {0, 0, 0x80, 0x02, 0x08, 0, 0, 0}, true},
    {"BaselineInter", {0, 0, 0x80, 0x02, 0x0A, 0, 0, 0}, false},
    {"PlusIntra", {0, 0, 0x80, 0x02, 0x1C, 0x00, 0x00, 0x03, 0}, true},
    {"PlusInter", {0, 0, 0x80, 0x02, 0x1C, 0x00, 0x00, 0x07, 0}, false},
    {"PlusTooShort", {0, 0, 0x80, 0x02, 0x1C, 0x00, 0x00}, false},
};

class EncoderH263Intra : public EncoderNal, public ::testing::WithParamInterface<H263Case> {};

TEST_P(EncoderH263Intra, ReadsThePictureType) {
  const H263Case& c = GetParam();
  Use(KMR_CODEC_H263PLUS);
  Peer::SetFrame(m_encoder, c.picture);
  EXPECT_EQ(Peer::IsH263IFrame(m_encoder, static_cast<int>(c.picture.size())), c.intra);
}

INSTANTIATE_TEST_SUITE_P(H263, EncoderH263Intra, ::testing::ValuesIn(kH263Cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(EncoderNal, H263EmptyPictureIsRefused) {
  Use(KMR_CODEC_H263);
  // The buffer holds one byte, but the size passed next is 0; the size alone decides the refusal.
  Peer::SetFrame(m_encoder, Bytes{0});
  EXPECT_EQ(Peer::ProcessH263(m_encoder, 0), 1);
  EXPECT_TRUE(m_send->Payloads().empty());
}

// ---- Recording stream ----

struct Recorder {
  // Guards pieces and channels, which the callback fills on whichever thread runs the output step.
  std::mutex lock;
  std::vector<Bytes> pieces;
  std::vector<int> channels;
  static int Callback(void* user, int channel, unsigned, unsigned size, unsigned char* data) {
    Recorder* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> guard(r->lock);
    // Copies the bytes, because the tests compare pieces after later frames have replaced the work
    // buffer.
    r->pieces.emplace_back(data, data + size);
    r->channels.push_back(channel);
    return 0;
  }
};

TEST_F(EncoderNal, H264RecordingStartsAtTheNextIdrWithItsParameterSets) {
  Use(KMR_CODEC_H264);
  Recorder rec;
  Send(Join({kSps, kPps}));
  m_encoder.EnableRecording(3, Recorder::Callback, &rec);
  Send(kP);
  // Recording was switched on in mid-stream; a P picture cannot be decoded without the IDR before
  // it, so it is held back.
  EXPECT_TRUE(rec.pieces.empty());
  Send(kIdr);
  Send(kP);
  ASSERT_EQ(rec.pieces.size(), 4u);
  // Compared with the cached SPS rather than kSps: the default codec record has profile 66, level
  // 30 and constraint 0xE0, so the 0xC0 in kSps is rewritten.
  EXPECT_EQ(rec.pieces[0], Peer::Sps(m_encoder));
  EXPECT_EQ(rec.pieces[1], kPps);
  EXPECT_EQ(rec.pieces[2], kIdr);
  EXPECT_EQ(rec.pieces[3], kP);
  EXPECT_EQ(rec.channels[0], 3);
  m_encoder.DisableRecording();
  Send(kIdr);
  EXPECT_EQ(rec.pieces.size(), 4u);
}

TEST_F(EncoderNal, H264RecordingNeedsAnSps) {
  Use(KMR_CODEC_H264);
  Recorder rec;
  m_encoder.EnableRecording(0, Recorder::Callback, &rec);
  // Nothing was cached, so even an IDR cannot start the recording, and the P picture after it
  // stays out as well.
  Send(kIdr);
  Send(kP);
  EXPECT_TRUE(rec.pieces.empty());
}

TEST_F(EncoderNal, H265RecordingPutsTheVpsFirst) {
  Use(KMR_CODEC_H265);
  Recorder rec;
  Send(Join({kVps, kHsps, kHpps}));
  m_encoder.EnableRecording(1, Recorder::Callback, &rec);
  // The sending side does treat this picture as a key picture and puts parameter sets in front of
  // it, so the two sides use different rules.
  Send(kTrailI);  // an I slice in a TRAIL_R picture is not a key frame here
  EXPECT_TRUE(rec.pieces.empty());
  Send(kIdrW);
  Send(kTrailP);
  ASSERT_EQ(rec.pieces.size(), 5u);
  EXPECT_EQ(rec.pieces[0], kVps);
  EXPECT_EQ(rec.pieces[1], kHsps);
  EXPECT_EQ(rec.pieces[2], kHpps);
  EXPECT_EQ(rec.pieces[3], kIdrW);
  EXPECT_EQ(rec.pieces[4], kTrailP);
}

TEST_F(EncoderNal, H265RecordingWithoutVpsDeliversOnlyTheSps) {
  Use(KMR_CODEC_H265);
  Recorder rec;
  Send(Join({kHsps, kHpps}));
  m_encoder.EnableRecording(1, Recorder::Callback, &rec);
  Send(kIdrW);
  ASSERT_EQ(rec.pieces.size(), 1u);
  EXPECT_EQ(rec.pieces[0], kHsps);
}

// H.263 has no separate parameter sets, so the first intra picture opens the recording by itself
// and each piece is one whole picture.
TEST_F(EncoderNal, H263RecordingStartsAtAnIntraPicture) {
  Use(KMR_CODEC_H263);
  Recorder rec;
  const Bytes intra = {0, 0, 0x80, 0x02, 0x08, 1, 2, 3, 4};
  const Bytes inter = {0, 0, 0x80, 0x02, 0x0A, 5, 6, 7, 8};
  m_encoder.EnableRecording(2, Recorder::Callback, &rec);
  Send(inter);
  EXPECT_TRUE(rec.pieces.empty());
  Send(intra);
  Send(inter);
  ASSERT_EQ(rec.pieces.size(), 2u);
  EXPECT_EQ(rec.pieces[0], intra);
  EXPECT_EQ(rec.pieces[1], inter);
}

// The handler runs without the encoder's lock: a piece already handed over
// when DisableRecording returns may still arrive, none after it.
TEST_F(EncoderNal, AtMostThePieceInFlightArrivesAfterDisableReturns) {
  Use(KMR_CODEC_H263);
  const Bytes intra = {0, 0, 0x80, 0x02, 0x08, 1, 2, 3, 4};
  // Filled once, before the output thread starts, since that thread then reads the buffer without
  // pause.
  Peer::SetFrame(m_encoder, intra);
  // Static so that the lambda below needs no capture, which it must not have to convert to a plain
  // function pointer. Their values outlive a run, so they are set again each time.
  static std::atomic<bool> disabled;
  static std::atomic<int> late;
  static std::atomic<int> calls;
  disabled = false;
  late = 0;
  calls = 0;
  auto slow = [](void*, int, unsigned, unsigned, unsigned char*) -> int {
    if (disabled) ++late;
    ++calls;
    // Keeps the handler busy for most of the loop, which makes it likely that DisableRecording
    // meets a delivery in progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  };
  int user = 0;
  m_encoder.EnableRecording(0, slow, &user);
  std::atomic<bool> stop{false};
  std::thread output([&] {
    while (!stop) Peer::ProcessH263(m_encoder, static_cast<unsigned>(intra.size()));
  });
  // Three calls prove that deliveries are running before recording is switched off.
  ASSERT_TRUE(enctest::WaitUntil([&] { return calls.load() >= 3; }));
  m_encoder.DisableRecording();
  // Set after DisableRecording has returned, so late counts calls that enter the handler from then
  // on.
  disabled = true;
  const int before = calls;
  // Ten times the handler's own delay, enough for further deliveries to show up if recording were
  // still on.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  // The thread uses stop, intra and the encoder, so it must end before they go out of scope.
  output.join();
  EXPECT_LE(late.load(), 1);
  EXPECT_LE(calls.load(), before + 1);
}

// A registration change on another thread while a piece is delivered does
// not wait for the client's handler, which may itself be waiting for that
// thread (a client whose handler calls back into the engine).
TEST_F(EncoderNal, ARecordingChangeElsewhereDoesNotWaitForTheHandler) {
  Use(KMR_CODEC_H264);
  struct Waiting {
    CMediaCodecEncoder* encoder;
    std::atomic<int> calls{0};
    static int Callback(void* user, int, unsigned, unsigned, unsigned char*) {
      Waiting* self = static_cast<Waiting*>(user);
      // Makes the request on the first delivery, while this handler is still running. If the
      // encoder held its lock across the callback, the other thread would wait for the lock and
      // the handler for that thread.
      if (self->calls++ == 0) {
        vetest::MustReturn("DisableRecording on another thread during a delivery",
                           [self] { self->encoder->DisableRecording(); });
      }
      return 0;
    }
  } waiting{&m_encoder};
  Send(Join({kSps, kPps}));
  m_encoder.EnableRecording(0, Waiting::Callback, &waiting);
  Send(kIdr);
  // The IDR would give three pieces, SPS, PPS and the picture. Recording ends during the first, so
  // the other two are not delivered.
  EXPECT_EQ(waiting.calls.load(), 1) << "nothing more once recording is off";
  Send(kIdr);
  EXPECT_EQ(waiting.calls.load(), 1);
  EXPECT_EQ(m_send->Payloads().size(), 3u);  // the frames still went out
}

// A client may stop recording from inside its handler: the call returns and
// nothing more is delivered.
TEST_F(EncoderNal, HandlerMayStopTheRecording) {
  Use(KMR_CODEC_H264);
  struct StopOnFirst {
    CMediaCodecEncoder* encoder;
    // Needs no atomic, unlike the counter in the test above, because Send runs the handler on this
    // thread.
    int calls = 0;
    static int Callback(void* user, int, unsigned, unsigned, unsigned char*) {
      StopOnFirst* self = static_cast<StopOnFirst*>(user);
      ++self->calls;
      // This call comes from the thread that is delivering, so a plain mutex held around the
      // callback would block on itself.
      self->encoder->DisableRecording();
      return 0;
    }
  } stop{&m_encoder};
  Send(Join({kSps, kPps}));
  m_encoder.EnableRecording(0, StopOnFirst::Callback, &stop);
  Send(kIdr);
  // A second key picture would restart a recording that was merely waiting for one; the count of 1
  // shows that it is off.
  Send(kIdr);
  EXPECT_EQ(stop.calls, 1);
  EXPECT_EQ(m_send->Payloads().size(), 3u);  // the frame still went out
}

}  // namespace
