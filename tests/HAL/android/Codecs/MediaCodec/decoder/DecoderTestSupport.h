// Helpers of the decoder tests: coded streams made by the platform encoder,
// a recording renderer, an event recorder, log capture and the properties
// that pick a board.
#ifndef TESTS_HAL_CODECS_DECODER_DECODERTESTSUPPORT_H
#define TESTS_HAL_CODECS_DECODER_DECODERTESTSUPPORT_H

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CMediaCodecDecoder.h"
#include "KMRRenderInterface.h"
#include "TestSupport.h"
#include "window/Surface.h"

namespace dectest {

using hal_image_test::LogCapture;
using hal_image_test::TempDir;

// One coded access unit as the decode loop hands it over (parameter sets in
// front of a key frame).
struct Stream {
  int width = 0;
  int height = 0;
  int codec = 0;
  std::vector<std::vector<uint8_t>> units;
};

// Encodes frames pictures of the moving test picture with the platform
// encoder (cached per kind and size).
const Stream& Encoded(int codec, int width, int height, int frames);

// What a RecordingRenderer saw; outlives the renderer, which the decoder owns.
struct RenderLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<_stRenderInputParam> inits;
  int uninits = 0;
  bool bound = false;
  _stRenderInputParam current{};
  int initResult = 0;
  std::vector<std::vector<uint8_t>> draws;
  std::vector<_stRenderInputParam> drawParams;
  int refused = 0;  // draws of the wrong size or while unbound
  // While gated, each draw waits inside drawFrame until the test lets it
  // go, so that the test can set the clock the draw ends at.
  bool gated = false;
  size_t entered = 0;
  size_t released = 0;
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    ++released;
    cv.notify_all();
  }

  size_t Draws() {
    std::lock_guard<std::mutex> lock(m);
    return draws.size();
  }
  // A hang guard, not a timing rule. The predicate runs under m.
  template <typename Predicate>
  bool WaitFor(Predicate done) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), done);
  }
  bool WaitDraws(size_t count) {
    return WaitFor([&] { return draws.size() >= count; });
  }
};

class RecordingRenderer : public KMRRenderInterface {
 public:
  explicit RecordingRenderer(std::shared_ptr<RenderLog> log) : m_log(std::move(log)) {}
  int renderInit(_stRenderInputParam& p) override {
    std::lock_guard<std::mutex> lock(m_log->m);
    m_log->inits.push_back(p);
    if (m_log->initResult) return m_log->initResult;
    m_log->bound = true;
    m_log->current = p;
    return 0;
  }
  int renderUninit() override {
    std::lock_guard<std::mutex> lock(m_log->m);
    ++m_log->uninits;
    m_log->bound = false;
    return 0;
  }
  int drawFrame(const _stDisplayParam&) override { return 0; }
  int drawFrame(const void* data, unsigned int size) override {
    std::unique_lock<std::mutex> lock(m_log->m);
    const auto& p = m_log->current;
    if (!m_log->bound || size != static_cast<unsigned int>(p.width * p.height * 3 / 2)) {
      ++m_log->refused;
      return 1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (m_log->gated) {
      const size_t me = ++m_log->entered;
      m_log->cv.notify_all();
      m_log->cv.wait(lock, [&] { return m_log->released >= me; });
    }
    m_log->draws.emplace_back(bytes, bytes + size);
    m_log->drawParams.push_back(p);
    m_log->cv.notify_all();
    return 0;
  }
  int updateWinHandle(void*) override { return 0; }

 private:
  std::shared_ptr<RenderLog> m_log;
};

struct Event {
  int id, channel, p1, p2;
};
struct EventLog {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Event> events;
  static int Callback(void* user, int id, int channel, int p1, int p2) {
    auto* log = static_cast<EventLog*>(user);
    std::lock_guard<std::mutex> lock(log->m);
    log->events.push_back({id, channel, p1, p2});
    log->cv.notify_all();
    return 0;
  }
  // The output thread raises a pass's events after the pass, so after its
  // draw: waits (a hang guard) until count events of this id have come.
  bool WaitFor(int id, size_t count) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] {
      size_t n = 0;
      for (const Event& e : events) n += e.id == id;
      return n >= count;
    });
  }
  std::vector<Event> Of(int id) {
    std::lock_guard<std::mutex> lock(m);
    std::vector<Event> out;
    for (const Event& e : events)
      if (e.id == id) out.push_back(e);
    return out;
  }
};

// A decoder with a recording renderer and an event log on channel 3; the
// codec stand-in, the properties and the operator mode are reset around each
// test.
class DecoderFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Init at the stream's size (low latency: no picture held back).
  int InitFor(const Stream& s, bool lowLatency = true);
  int Init(int width, int height) { return InitFor({width, height, KMR_CODEC_H264, {}}); }
  std::vector<uint8_t> LastDraw(_stRenderInputParam* param = nullptr);

  // The client's surface; the recording renderer only passes it on.
  android::sp<android::Surface> window;
  std::shared_ptr<RenderLog> render;
  std::unique_ptr<CMediaCodecDecoder> decoder;
  EventLog events;
};

// DeInit while the virtual clock moves on a millisecond at a time, so that
// the output thread, which may sleep on it, can end.
void DeInitOnVirtualClock(CDecoder& decoder);

// Board code chosen through the properties getTargetBoard reads.
void SelectBoard(int board);

// Feeds units [from, to) of the stream with one CVO value and render state.
void Feed(CDecoder& decoder, const Stream& stream, int from, int to, uint32_t cvo = 4,
          uint32_t renderState = KMR_RENDER_NORMAL);

_stKMR_CodecInfo CodecInfo(int codec, int width, int height);

// PSNR of the luma planes (width x height) of two packed pictures.
double LumaPsnr(const uint8_t* a, const uint8_t* b, int width, int height);
// Packed NV12 picture of an I420 one.
std::vector<uint8_t> I420ToNV12(const std::vector<uint8_t>& i420, int width, int height);
// The luma of a width x height picture turned a quarter clockwise (the top
// left corner becomes the top right), height x width.
std::vector<uint8_t> LumaTurnedClockwise(const uint8_t* y, int width, int height);

}  // namespace dectest

#endif  // TESTS_HAL_CODECS_DECODER_DECODERTESTSUPPORT_H
