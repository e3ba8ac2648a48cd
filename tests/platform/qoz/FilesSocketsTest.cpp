/*
 * Exercises the QOZ file, socket and memory calls against the real system, with a temporary
 * directory in place of /sdcard and datagrams sent over loopback. The file tests share a fixture
 * that points VE_STORAGE_ROOT at a fresh directory before each test and removes both afterwards.
 * The counter tests compare with a value read at their start, so they do not depend on what ran
 * earlier in the process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qoz/qoz.h"

namespace {

class StorageRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place with the name it picked, so this must be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/qozXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    setenv("VE_STORAGE_ROOT", m_root.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VE_STORAGE_ROOT");
    std::string cmd = "rm -rf " + m_root;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string m_root;
};

TEST_F(StorageRoot, SdcardPathsAreMappedUnderTheRoot) {
  char out[256];
  ASSERT_EQ(QOZMapPath("/sdcard/ims_videoengine_dump/a.yuv", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), m_root + "/ims_videoengine_dump/a.yuv");
  ASSERT_EQ(QOZMapPath("/tmp/x", out, sizeof out), 0);
  EXPECT_STREQ(out, "/tmp/x");
  // A result that does not fit is refused, not cut short.
  EXPECT_EQ(QOZMapPath("/sdcard/abcdefgh", out, 4), -1);
}

TEST_F(StorageRoot, DirectoryCreateReportsExistingWithEexist) {
  // Cleared before each call, because a successful call need not reset errno and an old value
  // could pass for a new one.
  errno = 0;
  EXPECT_EQ(QOZDirectoryCreate("/sdcard/ims_videoengine_dump/"), 1);
  struct stat st {};
  ASSERT_EQ(stat((m_root + "/ims_videoengine_dump").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  errno = 0;
  EXPECT_EQ(QOZDirectoryCreate("/sdcard/ims_videoengine_dump/"), 0);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  // Only the last directory is created; missing parents are an error. The return value is 0 here
  // as for an existing directory, so errno tells the two apart.
  EXPECT_EQ(QOZDirectoryCreate("/sdcard/no/such/parent"), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(StorageRoot, WrittenFilesAreUserOnly) {
  FILE* f = QOZFileOpen("/sdcard/dump.bin", "wb");
  ASSERT_NE(f, nullptr);
  fputs("abc", f);
  fclose(f);
  struct stat st {};
  ASSERT_EQ(stat((m_root + "/dump.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  f = QOZFileOpen("/sdcard/dump.bin", "rb");
  ASSERT_NE(f, nullptr);
  char buf[4] = {};
  EXPECT_EQ(fread(buf, 1, 3, f), 3u);
  fclose(f);
  EXPECT_STREQ(buf, "abc");
}

TEST(SocketTest, AddressText) {
  EXPECT_EQ(QOZSocketCheckV6Address("::1") & 1, 1);
  EXPECT_EQ(QOZSocketCheckV6Address("2001:db8::5") & 1, 1);
  EXPECT_EQ(QOZSocketCheckV6Address("127.0.0.1") & 1, 0);
  EXPECT_EQ(QOZSocketCheckV6Address(nullptr), 0);
  EXPECT_EQ(QOZSocketInetAddr("192.168.1.2"), inet_addr("192.168.1.2"));
  EXPECT_EQ(QOZSocketInetAddr("bogus"), 0xFFFFFFFFu);
  uint8_t out[16];
  ASSERT_EQ(QOZSocketInetPton("2001:db8::102:304", out), 0);
  EXPECT_EQ(out[0], 0x20);
  EXPECT_EQ(out[15], 0x04);
  ASSERT_EQ(QOZSocketInetPton("10.1.2.3", out), 0);
  // An IPv4 address fills the same 16 bytes in IPv6-mapped form: 0xFF in bytes 10 and 11, then the
  // four address bytes from byte 12.
  EXPECT_EQ(out[10], 0xFF);
  EXPECT_EQ(out[12], 10);
  EXPECT_EQ(QOZSocketInetPton("nonsense", out), -1);
}

TEST(SocketTest, InitIsCounted) {
  int base = QOZSocketInitCount();
  QOZSocketInit();
  QOZSocketInit();
  EXPECT_EQ(QOZSocketInitCount(), base + 2);
  QOZSocketDeInit();
  QOZSocketDeInit();
  EXPECT_EQ(QOZSocketInitCount(), base);
}

TEST(SocketTest, SendToDeliversOneDatagramOnLoopback) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The bind left the port at 0, so the system chose one; it has to be read back before anything
  // can be sent there.
  getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage to{};
  std::memcpy(&to, &addr, sizeof addr);
  const uint8_t packet[12] = {0x80, 20};
  EXPECT_EQ(QOZSocketSendTo(tx, packet, 12, 0, &to), 12);
  uint8_t in[64];
  EXPECT_EQ(recv(rx, in, sizeof in, 0), 12);
  EXPECT_EQ(in[1], 20);
  // All zero, so it names no address family to send to.
  sockaddr_storage bad{};
  EXPECT_EQ(QOZSocketSendTo(tx, packet, 12, 0, &bad), -1);
  EXPECT_EQ(QOZSocketSendTo(-1, packet, 12, 0, &to), -1);
  close(tx);
  close(rx);
}

TEST(MemoryTest, TaggedBlocksAreCounted) {
  long base = QOZMemLiveBlocks();
  void* p = QOZMallocEx(100, __FILE__, __func__, __LINE__);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(QOZMemLiveBlocks(), base + 1);
  QOZMemset(p, 7, 100);
  EXPECT_EQ(static_cast<uint8_t*>(p)[99], 7);
  QOZMemFreeEx(p, __FILE__, __LINE__);
  // Freeing null must leave the count alone: one allocation and two frees end exactly at base.
  QOZMemFreeEx(nullptr, __FILE__, __LINE__);
  EXPECT_EQ(QOZMemLiveBlocks(), base);
}

}  // namespace
