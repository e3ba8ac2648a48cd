// A client may call the decoder from inside its event handler, and a far-end
// snapshot holds the decoder lock only while it takes the picture: the
// output thread, the caller and the client never wait for each other.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "DecoderTestSupport.h"
#include "HangGuard.h"

namespace dectest {
namespace {

// A handler that, on one event id, calls back into the decoder with an
// operation that takes the decoder lock, and counts the calls that returned.
struct ReenteringClient {
  CMediaCodecDecoder* decoder = nullptr;
  int eventId = 0;
  std::atomic<int> returned{0};
  static int Callback(void* user, int id, int, int, int) {
    auto* self = static_cast<ReenteringClient*>(user);
    if (id != self->eventId) return 0;
    self->decoder->SetRenderResolution(320, 240);
    self->decoder->SetDeviceOrient(1);
    ++self->returned;
    return 0;
  }
};

class DecoderCallbackTest : public DecoderFixture, public ::testing::WithParamInterface<int> {};

TEST_P(DecoderCallbackTest, AHandlerThatCallsTheDecoderReturnsAndPicturesKeepComing) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  ReenteringClient client;
  client.decoder = decoder.get();
  client.eventId = GetParam();
  decoder->SetEventCallback(&ReenteringClient::Callback, &client, 3);
  decoder->SetWindow(window.get(), 0);
  ASSERT_EQ(InitFor(s), 0);
  Feed(*decoder, s, 0, 4);
  vetest::MustHappen("the handler's call into the decoder", [&] { return client.returned.load() >= 1; });
  ASSERT_TRUE(render->WaitDraws(4));
  EXPECT_EQ(decoder->DeInit(), 0);
}

INSTANTIATE_TEST_SUITE_P(FarEndEvents, DecoderCallbackTest,
                         ::testing::Values(KMR_EVT_FAR_RESOLUTION, KMR_EVT_FIRST_FAR_FRAME),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == KMR_EVT_FAR_RESOLUTION ? "FarResolution" : "FirstFarFrame";
                         });

// A snapshot whose file is a pipe stays in its file write until the test
// reads the pipe: meanwhile the decoder must answer and keep drawing.
TEST_F(DecoderFixture, SnapshotWritesItsFileWithoutTheDecoderLock) {
  LogCapture log;
  TempDir dir;
  const std::string path = dir.File("far.jpg");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  decoder->SetWindow(window.get(), 0);
  ASSERT_EQ(InitFor(s), 0);
  Feed(*decoder, s, 0, 2);
  ASSERT_TRUE(render->WaitDraws(2));

  std::thread snapshot([&] { decoder->CaptureImage(path.c_str()); });
  // The picture is taken; the JPEG then waits for a reader of the pipe.
  vetest::MustHappen("the snapshot's picture", [&] { return log.Has("MediaCodecDecoder:: cvo"); });
  vetest::MustReturn("a decoder call during the snapshot's file write",
                     [&] { decoder->SetRenderResolution(320, 240); });
  Feed(*decoder, s, 2, 4);
  EXPECT_TRUE(render->WaitDraws(4)) << "pictures are drawn during the file write";

  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> jpeg;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof(chunk))) > 0;) jpeg.insert(jpeg.end(), chunk, chunk + n);
  close(fd);
  snapshot.join();
  ASSERT_GE(jpeg.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  EXPECT_EQ(events.Of(KMR_EVT_REMOTE_SNAPSHOT_DONE).size(), 1u);
}

}  // namespace
}  // namespace dectest
