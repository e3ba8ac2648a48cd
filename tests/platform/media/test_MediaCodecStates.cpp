// The codec stand-in's registry, states, status codes, decoder layouts and
// injected failures, as the engine's set-up and error paths meet them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "CodecHarness.h"
#include "media/MediaCodecConstants.h"
#include "media/MediaCodecList.h"
#include "media/MediaCodecTesting.h"
#include "media/MediaImage2.h"
#include "qoz/QozTesting.h"

using namespace android;
using namespace mediatest;

namespace {

// The component prefix, presence, colour formats, alignment, armed failures and logs are set and
// read through free functions, so one test's settings would reach the next. Resetting on both
// sides of each test keeps the order of tests from mattering. Tests change these settings before
// they create the codec that should see them.
class CodecStates : public ::testing::Test {
 protected:
  void SetUp() override { media_testing::Reset(); }
  void TearDown() override {
    media_testing::Reset();
    // The time-out test turns the virtual clock on and leaves turning it off to this step, which
    // also runs when an ASSERT ends the test early. Left on, later waits would depend on a clock
    // that nobody advances.
    if (QOZVirtualClockIsEnabled()) QOZVirtualClockDisable();
  }
};

// Returns a new message on each call, so a caller may add or remove keys without touching another
// test's format. The color value picks the layout of the decoded pictures.
sp<AMessage> DecoderFormat(const char* mime, int w, int h, int color) {
  sp<AMessage> f = new AMessage();
  f->setString("mime", mime);
  f->setInt32("width", w);
  f->setInt32("height", h);
  f->setInt32("encoder", 0);
  f->setInt32("color-format", color);
  return f;
}

TEST_F(CodecStates, RegistryNamesFollowThePrefixAndKeepTheH263Decoder) {
  Vector<AString> names;
  // The flag picks encoders (true) or decoders (false). The look-up replaces what the vector held:
  // the same vector is passed each time and still ends with one name.
  MediaCodecList::findMatchingCodecs("video/avc", true, 0, &names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_STREQ(names[0].c_str(), "c2.lavc.avc.encoder");
  // A new prefix applies to the next look-up without a reset: "c2.lavc." becomes "OMX.lavc.". The
  // H.263 decoder below keeps its full name whatever the prefix is.
  media_testing::SetComponentPrefix("OMX.");
  MediaCodecList::findMatchingCodecs("video/hevc", false, 0, &names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_STREQ(names[0].c_str(), "OMX.lavc.hevc.decoder");
  MediaCodecList::findMatchingCodecs("video/3gpp", false, 0, &names);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_STREQ(names[0].c_str(), "c2.android.h263.decoder");
  // Takes away the 3gpp encoder alone. The decoder for the same type stays registered and is
  // created by name at the end of this test.
  media_testing::SetComponentPresent("video/3gpp", true, false);
  MediaCodecList::findMatchingCodecs("video/3gpp", true, 0, &names);
  EXPECT_TRUE(names.isEmpty());

  sp<ALooper> looper = new ALooper();
  looper->start();
  status_t err = OK;
  EXPECT_TRUE(MediaCodec::CreateByType(looper, "video/3gpp", true, &err) == nullptr);
  EXPECT_EQ(err, NAME_NOT_FOUND);
  EXPECT_TRUE(MediaCodec::CreateByComponentName(looper, "c2.no.such.decoder", &err) == nullptr);
  EXPECT_EQ(err, NAME_NOT_FOUND);
  // This looper was not started. The AVC encoder exists, so NO_INIT tells a caller that the looper
  // is at fault and not the component name.
  sp<ALooper> idle = new ALooper();
  EXPECT_TRUE(MediaCodec::CreateByType(idle, "video/avc", true, &err) == nullptr);
  EXPECT_EQ(err, NO_INIT);

  sp<MediaCodec> dec = MediaCodec::CreateByComponentName(looper, "c2.android.h263.decoder");
  ASSERT_TRUE(dec != nullptr);
  AString name;
  EXPECT_EQ(dec->getName(&name), OK);
  EXPECT_STREQ(name.c_str(), "c2.android.h263.decoder");
}

TEST_F(CodecStates, CapabilitiesGiveTheColourFormatsATestSets) {
  // The list is set before the codec is created and comes back in the same order, which matters to
  // a caller that takes the first format it can use.
  media_testing::SetColorFormats("video/3gpp", true, {21, 0x7F420888});
  sp<ALooper> looper = new ALooper();
  looper->start();
  sp<MediaCodec> enc = MediaCodec::CreateByType(looper, "video/3gpp", true);
  ASSERT_TRUE(enc != nullptr);
  sp<MediaCodecInfo> info;
  ASSERT_EQ(enc->getCodecInfo(&info), OK);
  EXPECT_TRUE(info->isEncoder());
  // Capabilities belong to one MIME type. Asking this 3gpp encoder about another type gives null,
  // so a caller must test the pointer before using it.
  EXPECT_TRUE(info->getCapabilitiesFor("video/avc") == nullptr);
  Vector<uint32_t> formats;
  info->getCapabilitiesFor("video/3gpp")->getSupportedColorFormats(&formats);
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0], 21u);
  EXPECT_EQ(formats[1], 0x7F420888u);
}

TEST_F(CodecStates, ConfigureChecksTheFormatAndRecordsEveryKey) {
  sp<ALooper> looper = new ALooper();
  looper->start();
  sp<MediaCodec> enc = MediaCodec::CreateByType(looper, "video/avc", true);
  sp<AMessage> f = EncoderFormat("video/avc", 320, 240, 300000, 15);
  f->setInt32("encoder", 0);  // an encoder needs the encoder key
  EXPECT_EQ(enc->configure(f, nullptr, nullptr, 0), BAD_VALUE);
  f->setInt32("encoder", 1);
  // The width is the one value still wrong here: 321 is odd and gets BAD_VALUE, while 320 is
  // accepted below.
  f->setInt32("width", 321);
  EXPECT_EQ(enc->configure(f, nullptr, nullptr, 0), BAD_VALUE);
  f->setInt32("width", 320);
  f->setInt32("vendor.nvl-enc-output.vt-call.value", 1);
  // The two refused calls left the codec unconfigured, so it cannot start, yet a corrected format
  // is still accepted. Once configured, a second configure is refused even with the same format.
  EXPECT_EQ(enc->start(), INVALID_OPERATION);
  ASSERT_EQ(enc->configure(f, nullptr, nullptr, 0), OK);
  EXPECT_EQ(enc->configure(f, nullptr, nullptr, 0), INVALID_OPERATION);
  std::vector<media_testing::Record> log = media_testing::ConfigureLog();
  // Refused calls are logged too. Entries 0 and 1 are the BAD_VALUE calls, entry 2 is the one that
  // succeeded and entry 3 is the refused repeat, so index 2 is the format in force.
  ASSERT_EQ(log.size(), 4u);
  int32_t v = 0;
  EXPECT_TRUE(log[2].message->findInt32("vendor.nvl-enc-output.vt-call.value", &v));
  EXPECT_EQ(log[2].component, "c2.lavc.avc.encoder");
}

TEST_F(CodecStates, EncoderInputBuffersCarryTheAlignedLayout) {
  // 1280 is 20 x 64 and 720 is 45 x 16, so this alignment adds no padding and the buffer holds
  // exactly one 4:2:0 picture of 1382400 bytes.
  media_testing::SetEncoderInputAlignment(64, 16);
  Codec c = StartCodec("video/avc", false, true, EncoderFormat("video/avc", 1280, 720, 1000000, 30));
  ASSERT_TRUE(c.codec != nullptr);
  int32_t stride = 0, rows = 0;
  ASSERT_FALSE(c.inputs.isEmpty());
  EXPECT_TRUE(c.inputs[0]->format()->findInt32("stride", &stride));
  EXPECT_TRUE(c.inputs[0]->format()->findInt32("slice-height", &rows));
  EXPECT_EQ(stride, 1280);
  EXPECT_EQ(rows, 720);
  EXPECT_EQ(c.inputs[0]->capacity(), 1280u * 720 * 3 / 2);
  c.codec->release();

  // Now both sides need padding: 176 rounds up to 256 (2 x 128) and 144 to 160 (5 x 32). The fixed
  // capacity wins over the 61440 bytes this layout would take, so code must read capacity() and
  // not work it out from the stride.
  media_testing::SetEncoderInputAlignment(128, 32);
  media_testing::SetInputCapacity(1000);
  c = StartCodec("video/avc", false, true, EncoderFormat("video/avc", 176, 144, 100000, 15));
  ASSERT_TRUE(c.codec != nullptr);
  c.inputs[0]->format()->findInt32("stride", &stride);
  c.inputs[0]->format()->findInt32("slice-height", &rows);
  EXPECT_EQ(stride, 256);
  EXPECT_EQ(rows, 160);
  EXPECT_EQ(c.inputs[0]->capacity(), 1000u);
  size_t index;
  ASSERT_EQ(c.codec->dequeueInputBuffer(&index, 0), OK);
  // One byte more than the capacity of 1000 is refused although the index is valid. The next call
  // has a fitting size but names a buffer that was not dequeued, which gives a different code.
  EXPECT_EQ(c.codec->queueInputBuffer(index, 0, 1001, 0, 0), BAD_VALUE);
  EXPECT_EQ(c.codec->queueInputBuffer(index + 1, 0, 10, 0, 0), BAD_INDEX);
  c.codec->release();
}

TEST_F(CodecStates, InputDequeueTimesOutOnThePlatformClock) {
  Codec c = StartCodec("video/avc", false, true, EncoderFormat("video/avc", 176, 144, 100000, 15));
  ASSERT_TRUE(c.codec != nullptr);
  size_t index;
  // Takes every input buffer and queues none back, so the next dequeue has nothing to return. With
  // one buffer free, the waiter below would return at once and prove nothing about the clock.
  for (size_t i = 0; i < c.inputs.size(); ++i) ASSERT_EQ(c.codec->dequeueInputBuffer(&index, 0), OK);
  EXPECT_EQ(c.codec->dequeueInputBuffer(&index, 0), WOULD_BLOCK);
  // The clock is switched before the thread starts, so the whole wait is measured on it.
  QOZVirtualClockEnable(1000);
  std::atomic<bool> done{false};
  status_t result = OK;
  std::thread waiter([&] {
    // The result is stored before done is set and is read after join, so it needs no lock of its
    // own.
    result = c.codec->dequeueInputBuffer(&index, 300000);
    done = true;
  });
  // Real time alone does not end the wait; 300 ms on the platform clock do.
  for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(done);
  // Advances until the waiter reports instead of a fixed number of times, because the thread may
  // begin its wait after some steps have already passed. The short real sleep gives it time to run
  // between steps.
  while (!done) {
    QOZVirtualClockAdvance(100);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiter.join();
  EXPECT_EQ(result, WOULD_BLOCK);
  c.codec->release();
}

TEST_F(CodecStates, EveryCallOnAReleasedCodecIsRefused) {
  Codec c = StartCodec("video/hevc", false, false, DecoderFormat("video/hevc", 320, 240, 21));
  ASSERT_TRUE(c.codec != nullptr);
  EXPECT_EQ(media_testing::LiveCodecs(), 1);
  EXPECT_EQ(c.codec->release(), OK);
  // The count falls at release() and not when the object is destroyed: c.codec still holds a
  // reference here.
  EXPECT_EQ(media_testing::LiveCodecs(), 0);
  size_t index, offset, size;
  int64_t pts;
  uint32_t flags;
  sp<AMessage> p = new AMessage();
  p->setInt32("video-bitrate", 1000);
  AString name;
  Vector<sp<MediaCodecBuffer>> buffers;
  sp<AMessage> format;
  EXPECT_EQ(c.codec->dequeueInputBuffer(&index, 0), INVALID_OPERATION);
  // State is checked before arguments. Buffer 0 was not dequeued, which on a running codec would
  // be an index error, but here the answer is INVALID_OPERATION.
  EXPECT_EQ(c.codec->queueInputBuffer(0, 0, 0, 0, 0), INVALID_OPERATION);
  EXPECT_EQ(c.codec->dequeueOutputBuffer(&index, &offset, &size, &pts, &flags, 0), INVALID_OPERATION);
  EXPECT_EQ(c.codec->releaseOutputBuffer(0), INVALID_OPERATION);
  EXPECT_EQ(c.codec->setParameters(p), INVALID_OPERATION);
  EXPECT_EQ(c.codec->requestIDRFrame(), INVALID_OPERATION);
  EXPECT_EQ(c.codec->getInputBuffers(&buffers), INVALID_OPERATION);
  EXPECT_EQ(c.codec->getOutputFormat(&format), INVALID_OPERATION);
  EXPECT_EQ(c.codec->getName(&name), INVALID_OPERATION);
  EXPECT_EQ(c.codec->start(), INVALID_OPERATION);
  // A repeated release is the exception and succeeds, so clean-up code may call it without
  // tracking whether it already ran.
  EXPECT_EQ(c.codec->release(), OK);
}

TEST_F(CodecStates, InjectedFailuresComeBackOnce) {
  using media_testing::Call;
  // A failure in any set-up step shows to the caller as a null codec from StartCodec. Each armed
  // failure is used up by one call, which is why the third start succeeds with nothing reset in
  // between.
  media_testing::FailNext(Call::kConfigure, UNKNOWN_ERROR);
  EXPECT_TRUE(StartCodec("video/avc", false, true, EncoderFormat("video/avc", 176, 144, 100000, 15)).codec == nullptr);
  media_testing::FailNext(Call::kGetOutputBuffers, NO_MEMORY);
  EXPECT_TRUE(StartCodec("video/avc", false, true, EncoderFormat("video/avc", 176, 144, 100000, 15)).codec == nullptr);
  Codec c = StartCodec("video/avc", false, true, EncoderFormat("video/avc", 176, 144, 100000, 15));
  ASSERT_TRUE(c.codec != nullptr);
  // Failures are armed per kind of call, so these two wait side by side. The info code takes the
  // same path as an error. After it the dequeue gives WOULD_BLOCK, since no input was queued.
  media_testing::FailNext(Call::kDequeueOutput, INFO_OUTPUT_BUFFERS_CHANGED);
  media_testing::FailNext(Call::kSetParameters, INVALID_OPERATION);
  size_t index, offset, size;
  int64_t pts;
  uint32_t flags;
  EXPECT_EQ(c.codec->dequeueOutputBuffer(&index, &offset, &size, &pts, &flags, 0), INFO_OUTPUT_BUFFERS_CHANGED);
  EXPECT_EQ(c.codec->dequeueOutputBuffer(&index, &offset, &size, &pts, &flags, 0), WOULD_BLOCK);
  sp<AMessage> p = new AMessage();
  p->setInt32("video-bitrate", 50000);
  EXPECT_EQ(c.codec->setParameters(p), INVALID_OPERATION);
  EXPECT_EQ(c.codec->setParameters(p), OK);
  std::vector<media_testing::Record> params = media_testing::ParameterLog();
  // The refused setParameters call is logged as well as the accepted one, so the log counts
  // attempts and not successes.
  ASSERT_EQ(params.size(), 2u);
  c.codec->release();
}

// One row holds a decoder colour format and what the decoder must then announce. flexibleNV12
// matters to the flexible format, which can resolve to either layout. When imageData is false, no
// plane description is checked.
struct LayoutCase {
  const char* label;
  int32_t color;
  bool flexibleNV12;
  int stride;  // for a 176 x 144 picture
  int sliceHeight;
  bool imageData;
  bool nv12;
};

// The vendor row is the one with padding: 80 extra bytes per row (256 - 176) and 16 extra rows
// (160 - 144). It also has no image-data, so a reader must rely on stride and slice-height.
const LayoutCase kDecoderLayouts[] = {
    {"NV12", 21, true, 176, 144, true, true},
    {"I420", 19, true, 176, 144, true, false},
    {"FlexibleAsNV12", 0x7F420888, true, 176, 144, true, true},
    {"FlexibleAsI420", 0x7F420888, false, 176, 144, true, false},
    {"Vendor", 0x7FA30C04, true, 256, 160, false, true},
};

class DecoderLayout : public ::testing::TestWithParam<LayoutCase> {
 protected:
  void SetUp() override { media_testing::Reset(); }
  void TearDown() override { media_testing::Reset(); }
};

TEST_P(DecoderLayout, FormatAndPicturesFollowTheColourFormat) {
  const LayoutCase& l = GetParam();
  // Must come before the decoder starts, since it decides how the flexible format is resolved.
  media_testing::SetFlexibleAsNV12(l.flexibleNV12);
  Codec enc = StartCodec("video/3gpp", false, true, EncoderFormat("video/3gpp", 176, 144, 300000, 15));
  ASSERT_TRUE(enc.codec != nullptr);
  EncodeResult units = Encode(enc, 176, 144, 3);
  enc.codec->release();
  // The second argument is true because the first is a component name here and not a MIME type.
  Codec dec = StartCodec("c2.android.h263.decoder", true, false, DecoderFormat("video/3gpp", 176, 144, l.color));
  ASSERT_TRUE(dec.codec != nullptr);
  DecodeResult out = Decode(dec, units.units);
  dec.codec->release();
  ASSERT_EQ(out.pictures.size(), 3u);
  // The layout is announced once, before the pictures, and holds for all three of them.
  ASSERT_EQ(out.formats.size(), 1u);
  const sp<AMessage>& f = out.formats[0];
  int32_t stride = 0, rows = 0, color = 0, left, top, right, bottom;
  EXPECT_TRUE(f->findInt32("stride", &stride));
  EXPECT_TRUE(f->findInt32("slice-height", &rows));
  EXPECT_TRUE(f->findInt32("color-format", &color));
  // The crop edges are inclusive, so a width of 176 gives right = 175 and a height of 144 gives
  // bottom = 143. The crop keeps the picture size even where the vendor layout pads the buffer.
  EXPECT_TRUE(f->findRect("crop", &left, &top, &right, &bottom));
  EXPECT_EQ(stride, l.stride);
  EXPECT_EQ(rows, l.sliceHeight);
  EXPECT_EQ(color, l.color);
  EXPECT_EQ(right, 175);
  EXPECT_EQ(bottom, 143);
  sp<ABuffer> image;
  EXPECT_EQ(f->findBuffer("image-data", &image), l.imageData);
  if (image) {
    const MediaImage2* m = reinterpret_cast<const MediaImage2*>(image->data());
    EXPECT_EQ(IsNV12(m), l.nv12);
    EXPECT_EQ(IsI420(m), !l.nv12);
  }
  // The harness reads chroma as I420 only for colour format 19: for a
  // flexible format resolved to I420 only the luma is compared.
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> expect = MovingPicture(176, 144, i);
    if (l.color == 0x7F420888 && !l.nv12) {
      // Luma takes the first 176 x 144 = 25344 bytes. Clearing the rest on both sides makes the
      // chroma equal, so it adds no error to the comparison.
      std::fill(expect.begin() + 176 * 144, expect.end(), 0);
      std::fill(out.pictures[i].nv12.begin() + 176 * 144, out.pictures[i].nv12.end(), 0);
    }
    EXPECT_GE(PsnrNV12(out.pictures[i].nv12, expect, 176, 144), 30.0) << i;
  }
}

// The label becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(ColourFormats, DecoderLayout, ::testing::ValuesIn(kDecoderLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& i) { return i.param.label; });

// Pictures come out only when the next unit arrives, unless a low-latency
// key was configured.
int PicturesAfterOneUnit(const sp<AMessage>& format) {
  // The stream is always 176 x 144, so the format passed in should describe that size. Two
  // pictures are encoded, but the second unit is not sent: it would push the first picture out and
  // hide the delay.
  Codec enc = StartCodec("video/avc", false, true, EncoderFormat("video/avc", 176, 144, 300000, 15));
  EncodeResult units = Encode(enc, 176, 144, 2);
  enc.codec->release();
  Codec dec = StartCodec("video/avc", false, false, format);
  size_t index;
  int pictures = 0;
  std::vector<uint8_t> first = units.units[0].bytes;  // codec-config
  first.insert(first.end(), units.units[1].bytes.begin(), units.units[1].bytes.end());
  dec.codec->dequeueInputBuffer(&index, 1000000);
  std::memcpy(dec.inputs[index]->base(), first.data(), first.size());
  // The parameter sets and the first picture go in as one buffer with no flags, so no end of
  // stream is signalled that could flush the held picture.
  dec.codec->queueInputBuffer(index, 0, first.size(), 0, 0);
  // Waits up to 50 x 10 ms, half a second in all. The loop goes on after codes other than OK,
  // because a format change can be reported before the picture.
  for (int i = 0; i < 50; ++i) {
    size_t offset, size;
    int64_t pts;
    uint32_t flags;
    status_t s = dec.codec->dequeueOutputBuffer(&index, &offset, &size, &pts, &flags, 10000);
    if (s == OK) {
      ++pictures;
      dec.codec->releaseOutputBuffer(index);
    }
  }
  dec.codec->release();
  return pictures;
}

TEST_F(CodecStates, DecoderHoldsOnePictureBackWithoutALowLatencyKey) {
  sp<AMessage> f = DecoderFormat("video/avc", 176, 144, 21);
  EXPECT_EQ(PicturesAfterOneUnit(f), 0);
  f->setInt32("display-delay0", 1);
  EXPECT_EQ(PicturesAfterOneUnit(f), 1);
  // Removing the first key makes the last run depend on the vendor key alone.
  f->removeEntry("display-delay0");
  f->setInt32("vendor.nvl-dec-output.display-delay", 1);
  EXPECT_EQ(PicturesAfterOneUnit(f), 1);
}

TEST_F(CodecStates, DecoderAnnouncesEverySizeChange) {
  std::vector<Unit> stream;
  for (int size : {0, 1}) {
    int w = size ? 176 : 320, h = size ? 144 : 240;
    Codec enc = StartCodec("video/avc", false, true, EncoderFormat("video/avc", w, h, 400000, 15));
    EncodeResult r = Encode(enc, w, h, 3);
    enc.codec->release();
    for (Unit& u : r.units) {
      // Moves the second stream one second later so that its timestamps follow the first. Its
      // first picture then carries 0 + 1000000, which is checked below.
      u.ptsUs += size * 1000000;
      stream.push_back(u);
    }
  }
  // Configured with the first size alone. The change to 176 x 144 has to be found in the stream,
  // with no second configure call.
  Codec dec = StartCodec("video/avc", false, false, DecoderFormat("video/avc", 320, 240, 21));
  DecodeResult out = Decode(dec, stream);
  dec.codec->release();
  ASSERT_EQ(out.pictures.size(), 6u);
  // One format per size. Pictures 0 to 2 belong to 320 x 240 and 3 to 5 to 176 x 144, so picture 5
  // is compared with source picture 2 of the second run.
  ASSERT_EQ(out.formats.size(), 2u);
  EXPECT_EQ(out.pictures[2].width, 320);
  EXPECT_EQ(out.pictures[3].width, 176);
  EXPECT_EQ(out.pictures[3].ptsUs, 1000000);
  EXPECT_GE(PsnrNV12(out.pictures[5].nv12, MovingPicture(176, 144, 2), 176, 144), 30.0);
}

TEST_F(CodecStates, DroppingACodecWhileItWorksIsSafe) {
  for (int round = 0; round < 5; ++round) {
    Codec c = StartCodec("video/avc", false, true, EncoderFormat("video/avc", 320, 240, 300000, 15));
    ASSERT_TRUE(c.codec != nullptr);
    // Queues every free input and collects no output, so the encoder has work pending when the
    // references go. The sample bytes are left unwritten because the pictures are not looked at.
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      size_t index;
      if (c.codec->dequeueInputBuffer(&index, 0) != OK) break;
      c.codec->queueInputBuffer(index, 0, c.inputs[index]->capacity(), i * 1000, 0);
    }
    // The codec goes while c still holds its looper and its input buffers, so the buffers outlive
    // the codec that handed them out.
    c.codec.clear();  // no release: the last reference does it
    c.looper.clear();
  }
  EXPECT_EQ(media_testing::LiveCodecs(), 0);
}

}  // namespace
