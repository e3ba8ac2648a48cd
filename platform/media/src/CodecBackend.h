// What the codec core asks of one encoder or decoder: the per-codec part
// behind every MediaCodec. It runs on the codec's looper only (configure,
// release and stop run when no work is under way).
#ifndef MEDIA_SRC_CODECBACKEND_H
#define MEDIA_SRC_CODECBACKEND_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "Settings.h"
#include "media/AMessage.h"
#include "media/MediaErrors.h"

namespace android {
namespace media_internal {

struct CodecOutput {
  enum Kind { kBuffer, kFormatChanged } kind = kBuffer;
  // kBuffer: size bytes, written by fill when set, else taken from bytes.
  size_t size = 0;
  std::vector<uint8_t> bytes;
  std::function<void(uint8_t* dst)> fill;
  int64_t ptsUs = 0;
  uint32_t flags = 0;
  sp<AMessage> format;  // kFormatChanged: the new output format; kBuffer: the buffer's format
};

struct InputLayout {
  sp<AMessage> bufferFormat;  // each input buffer's format()
  size_t capacity = 0;
  size_t count = 0;
  size_t outputCount = 0;
  size_t outputCapacity = 0;
};

class CodecBackend {
 public:
  virtual ~CodecBackend() = default;
  // Reads the configuration; BAD_VALUE for one it cannot run.
  virtual status_t configure(const AMessage& format, InputLayout* layout,
                             sp<AMessage>* outputFormat) = 0;
  // One queued input buffer (its valid bytes); appends what it produces.
  virtual void process(const uint8_t* data, size_t size, int64_t ptsUs, uint32_t flags,
                       std::deque<CodecOutput>* out) = 0;
  virtual void setParameters(const AMessage& /*params*/) {}
  virtual void requestSync() {}
  // Forgets queued state after a flush; the codec goes on with new input.
  virtual void flush() {}
};

std::unique_ptr<CodecBackend> MakeBackend(Engine engine);

// Integer value of a key given as int32, int64 or float.
bool FindNumber(const AMessage& msg, const char* name, int64_t* value);

}  // namespace media_internal
}  // namespace android

#endif  // MEDIA_SRC_CODECBACKEND_H
