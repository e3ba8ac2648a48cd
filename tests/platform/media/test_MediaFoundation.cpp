// Messages, buffers, strings, the bit reader, the looper and the picture
// layout tests of the media framework stand-in.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "media/ABitReader.h"
#include "media/ABuffer.h"
#include "media/ALooper.h"
#include "media/AMessage.h"
#include "media/AString.h"
#include "media/MediaImage2.h"

using namespace android;

// Entries are typed: a find succeeds if both the name and the type match. Buffers are kept by
// reference, whereas dup() copies the entry table.
TEST(AMessage, KeepsTypedEntriesAndRefusesAnotherType) {
  sp<AMessage> m = new AMessage(4);
  m->setInt32("width", 640);
  // 2^40 does not fit in 32 bits, so a value cut short on the way would show.
  m->setInt64("pts", int64_t{1} << 40);
  m->setFloat("frame-rate", 14.5f);
  m->setString("mime", "video/avc");
  m->setRect("crop", 0, 0, 351, 287);
  sp<ABuffer> b = new ABuffer(8);
  m->setBuffer("image-data", b);
  int32_t i32 = -1;
  int64_t i64 = -1;
  float f = 0;
  AString s;
  int32_t l, t, r, bo;
  sp<ABuffer> found;
  EXPECT_EQ(m->what(), 4u);
  EXPECT_TRUE(m->findInt32("width", &i32));
  EXPECT_EQ(i32, 640);
  EXPECT_FALSE(m->findInt64("width", &i64));  // an int32 is not an int64
  // A failed find leaves the output variable as it was, so a caller may preset a default.
  EXPECT_EQ(i64, -1);
  EXPECT_TRUE(m->findInt64("pts", &i64));
  EXPECT_EQ(i64, int64_t{1} << 40);
  EXPECT_TRUE(m->findFloat("frame-rate", &f));
  EXPECT_FLOAT_EQ(f, 14.5f);
  EXPECT_TRUE(m->findString("mime", &s));
  EXPECT_STREQ(s.c_str(), "video/avc");
  EXPECT_TRUE(m->findRect("crop", &l, &t, &r, &bo));
  EXPECT_EQ(r, 351);
  EXPECT_EQ(bo, 287);
  EXPECT_TRUE(m->findBuffer("image-data", &found));
  EXPECT_EQ(found.get(), b.get());
  EXPECT_FALSE(m->findInt32("height", &i32));
  m->setString("width", "wide");  // a name set again takes the new type
  EXPECT_FALSE(m->findInt32("width", &i32));
  sp<AMessage> copy = m->dup();
  // Setting "width" a second time replaced the entry and added none. Removing "mime" from the copy
  // below must leave the original's entry in place.
  EXPECT_EQ(copy->countEntries(), m->countEntries());
  EXPECT_EQ(copy->what(), 4u);
  EXPECT_TRUE(copy->removeEntry("mime"));
  EXPECT_TRUE(m->contains("mime"));
}

TEST(ABuffer, RangeStaysInsideTheCapacity) {
  sp<ABuffer> b = new ABuffer(16);
  EXPECT_EQ(b->size(), 16u);
  // 4 + 12 = 16 just fills the capacity, while 5 + 12 = 17 is refused. An offset of 17 is refused
  // even with an empty range, and a refused call keeps the previous range.
  EXPECT_TRUE(b->setRange(4, 12));
  EXPECT_EQ(b->data(), b->base() + 4);
  EXPECT_FALSE(b->setRange(5, 12));
  EXPECT_FALSE(b->setRange(17, 0));
  EXPECT_EQ(b->offset(), 4u);
}

TEST(AString, PrefixTestsIgnoreCaseWhenAsked) {
  AString name("C2.lavc.avc.encoder");
  EXPECT_TRUE(name.startsWithIgnoreCase("c2."));
  EXPECT_FALSE(name.startsWith("c2."));
  // The text is shorter than the prefix, so it cannot match even though all its characters agree.
  EXPECT_FALSE(AString("c2").startsWithIgnoreCase("c2."));
  EXPECT_TRUE(AString("video/AVC").equalsIgnoreCase("video/avc"));
}

TEST(ABitReader, NeverReadsPastTheRange) {
  // As bits this is 1010 0101 0000 1111. The first read takes 1010 and the second takes 0101 0000
  // across the byte boundary, leaving 1111.
  const uint8_t bytes[2] = {0xA5, 0x0F};
  ABitReader r(bytes, 2);
  EXPECT_EQ(r.getBits(4), 0xAu);
  EXPECT_EQ(r.getBits(8), 0x50u);
  EXPECT_EQ(r.numBitsLeft(), 4u);
  uint32_t v = 0;
  // The graceful read refuses five bits when four are left. It consumes nothing and does not mark
  // an over-read, unlike the getBits call that follows.
  EXPECT_FALSE(r.getBitsGraceful(5, &v));
  EXPECT_FALSE(r.overRead());
  EXPECT_EQ(r.getBits(6), 0x3Cu);  // 1111 then two missing zero bits
  EXPECT_TRUE(r.overRead());
  EXPECT_EQ(r.numBitsLeft(), 0u);
  EXPECT_EQ(r.getBits(32), 0u);
  ABitReader wide(bytes, 2);
  // 33 bits are more than a 32-bit result can hold and more than the 16 present, so the answer is
  // 0 with the over-read mark set.
  EXPECT_EQ(wide.getBits(33), 0u);
  EXPECT_TRUE(wide.overRead());
  // A null pointer counts as no data whatever size is given: 0 bits are left and not 80.
  ABitReader empty(nullptr, 10);
  EXPECT_EQ(empty.numBitsLeft(), 0u);
  empty.skipBits(1);
  EXPECT_TRUE(empty.overRead());
}

TEST(ALooper, RunsPostedWorkInOrderOnItsOwnThread) {
  sp<ALooper> looper = new ALooper();
  looper->setName("video_enc_looper");
  // Work posted before start() is refused and not kept for later, so a caller must check the
  // result.
  EXPECT_FALSE(looper->post([] {}));  // not started
  ASSERT_EQ(looper->start(false, false, 0), 0);
  EXPECT_NE(looper->start(), 0);
  EXPECT_NE(looper->start(true), 0);
  std::mutex lock;
  std::vector<int> order;
  std::atomic<bool> onLooper{true};
  for (int i = 0; i < 100; ++i) {
    // The lambda refers to the test's local variables, so stop() has to come before they go out of
    // scope. i is copied, since it changes while earlier work may still be waiting.
    looper->post([&, i] {
      if (!looper->isCurrentThread()) onLooper = false;
      std::lock_guard<std::mutex> g(lock);
      order.push_back(i);
    });
  }
  looper->stop();  // runs what was posted first
  // Read without the lock because stop() has already finished the posted work.
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_TRUE(onLooper);
  EXPECT_FALSE(looper->post([] {}));
  EXPECT_STREQ(looper->getName(), "video_enc_looper");
}

// The two flags are separate because a picture can be neither layout, as the last three rows are.
struct LayoutCase {
  const char* label;
  MediaImage2 image;
  bool nv12;
  bool i420;
};

// Edits its own copy, so each table row starts from a fresh valid layout. The edit is a plain
// function pointer, which a lambda converts to if it captures nothing.
MediaImage2 Edited(MediaImage2 image, void (*edit)(MediaImage2&)) {
  edit(image);
  return image;
}

// Each refused row differs from a valid layout in one respect. Swapping the offsets of planes 1
// and 2 puts V before U, and TenBit changes the depth alone. NV12Padded shows that extra rows, 736
// for a height of 720, do not change the answer.
const LayoutCase kLayouts[] = {
    {"NV12", MakeMediaImage2(true, 640, 480, 640, 480), true, false},
    {"NV12Padded", MakeMediaImage2(true, 1280, 720, 1280, 736), true, false},
    {"I420", MakeMediaImage2(false, 640, 480, 640, 480), false, true},
    {"NV21", Edited(MakeMediaImage2(true, 64, 48, 64, 48),
                    [](MediaImage2& m) { std::swap(m.mPlane[1].mOffset, m.mPlane[2].mOffset); }),
     false, false},
    {"YV12", Edited(MakeMediaImage2(false, 64, 48, 64, 48),
                    [](MediaImage2& m) { std::swap(m.mPlane[1].mOffset, m.mPlane[2].mOffset); }),
     false, false},
    {"TenBit", Edited(MakeMediaImage2(true, 64, 48, 64, 48), [](MediaImage2& m) { m.mBitDepth = 10; }),
     false, false},
};

class ImageLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ImageLayout, IsNV12AndIsI420TellTheLayout) {
  EXPECT_EQ(IsNV12(&GetParam().image), GetParam().nv12);
  EXPECT_EQ(IsI420(&GetParam().image), GetParam().i420);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ImageLayout, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<LayoutCase>& i) { return i.param.label; });

TEST(ImageLayout, NullIsNeither) {
  EXPECT_FALSE(IsNV12(nullptr));
  EXPECT_FALSE(IsI420(nullptr));
}
