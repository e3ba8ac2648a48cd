/*
 * Drives a reference-counted pointer, a UTF-16 string and two containers through short sequences
 * and compares counts, sizes and positions after the steps. Destruction is observed through a
 * counter owned by the test, and later container expectations depend on the insertions and
 * removals before them.
 */
#include <gtest/gtest.h>

#include "android/RefBase.h"
#include "android/String16.h"
#include "android/Vector.h"

namespace {

struct Tracked : android::RefBase {
  // The counter is borrowed, so it must outlive the last strong reference.
  explicit Tracked(int* deaths) : m_deaths(deaths) {}
  ~Tracked() override { ++*m_deaths; }
  int* m_deaths;
};

TEST(RefBaseTest, LastStrongReferenceDeletes) {
  int deaths = 0;
  {
    android::sp<Tracked> a = new Tracked(&deaths);
    EXPECT_EQ(a->getStrongCount(), 1);
    {
      android::sp<Tracked> b = a;
      android::sp<android::RefBase> c = b;
      EXPECT_EQ(a->getStrongCount(), 3);
    }
    android::sp<Tracked> moved = std::move(a);
    EXPECT_EQ(a.get(), nullptr);
    EXPECT_EQ(moved->getStrongCount(), 1);
    moved = moved;  // self-assignment keeps it
    EXPECT_EQ(deaths, 0);
  }
  EXPECT_EQ(deaths, 1);
}

TEST(String16Test, Utf8RoundTrip) {
  EXPECT_EQ(android::String16("ims-video").toUtf8(), "ims-video");
  EXPECT_EQ(android::String16("\xC3\xA9\xF0\x9F\x98\x80").size(), 3u);  // é + a surrogate pair
  EXPECT_EQ(android::String16("\xC3\xA9\xF0\x9F\x98\x80").toUtf8(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(android::String16(static_cast<const char*>(nullptr)).size(), 0u);
  // A byte that cannot begin a UTF-8 sequence becomes U+FFFD, whose UTF-8 form is EF BF BD.
  EXPECT_EQ(android::String16("\xFF").toUtf8(), "\xEF\xBF\xBD");
}

TEST(VectorTest, VectorAndSortedVector) {
  android::Vector<int> v;
  EXPECT_EQ(v.add(5), 0);
  EXPECT_EQ(v.add(7), 1);
  EXPECT_EQ(v.insertAt(6, 1), 1);
  EXPECT_EQ(v.itemAt(1), 6);
  EXPECT_EQ(v.removeAt(9), -1);
  EXPECT_EQ(v.size(), 3u);
  android::SortedVector<int> s;
  s.add(9);
  s.add(3);
  // The repeated 9 is dropped, leaving 3 and 9 at indexes 0 and 1.
  s.add(9);
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.itemAt(0), 3);
  EXPECT_EQ(s.indexOf(9), 1);
  EXPECT_EQ(s.indexOf(4), -1);
  EXPECT_EQ(s.remove(3), 0);
  EXPECT_EQ(s.size(), 1u);
}

}  // namespace
