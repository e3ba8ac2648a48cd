/*
 * Keeps the process-wide component table and the settings that tests can change, all in one State
 * behind one lock. The media_testing functions write it, and the codec core and codec list read it
 * through the media_internal ones. Values are handed out as copies, so nobody holds a reference
 * into the state once the lock is down.
 */
#include "Settings.h"

#include <map>
#include <mutex>
#include <utility>

#include "media/MediaDefs.h"

namespace android {
namespace media_internal {
namespace {

struct DefaultComponent {
  const char* suffix;  // after the prefix; a null prefix slot keeps the name whole
  bool fixedName;
  const char* mime;
  bool encoder;
  Engine engine;
};

// The order matters: lookups by type take the first match.
const DefaultComponent kDefaults[] = {
    {"lavc.hevc.encoder", false, "video/hevc", true, Engine::kX265},
    {"lavc.avc.encoder", false, "video/avc", true, Engine::kX264},
    {"lavc.h263.encoder", false, "video/3gpp", true, Engine::kH263Encoder},
    {"lavc.avc.decoder", false, "video/avc", false, Engine::kH264Decoder},
    {"lavc.hevc.decoder", false, "video/hevc", false, Engine::kHevcDecoder},
    {"c2.android.h263.decoder", true, "video/3gpp", false, Engine::kH263Decoder},
};

using Key = std::pair<std::string, bool>;  // MIME type, encoder

struct State {
  std::mutex lock;  // guards every member
  std::string prefix = "c2.";
  // True means switched off; a missing entry counts as present.
  std::map<Key, bool> absent;
  std::map<Key, std::vector<uint32_t>> colorFormats;
  Layout layout{16, 16, 0, true, 1};
  // The status to return and how many calls it is still good for.
  std::map<media_testing::Call, std::pair<status_t, int>> failures;
  std::vector<media_testing::Record> configureLog;
  std::vector<media_testing::Record> parameterLog;
  int liveCodecs = 0;
};

// Never freed, so codecs that outlive main's static objects can still use it.
State& TheState() {
  static State* state = new State();
  return *state;
}

}  // namespace

std::vector<Component> Components() {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  std::vector<Component> out;
  for (const DefaultComponent& d : kDefaults) {
    if (s.absent[{d.mime, d.encoder}]) continue;
    // With the default prefix "lavc.avc.encoder" becomes "c2.lavc.avc.encoder"; a fixed name
    // ignores the prefix.
    std::string name = d.fixedName ? std::string(d.suffix) : s.prefix + d.suffix;
    out.push_back({name, d.mime, d.encoder, d.engine});
  }
  return out;
}

// Components takes the lock itself, so this must not be called with it held. The name has to match
// exactly.
bool FindComponent(const char* name, Component* out) {
  if (!name) return false;
  for (const Component& c : Components()) {
    if (c.name == name) {
      *out = c;
      return true;
    }
  }
  return false;
}

std::vector<uint32_t> ColorFormats(const std::string& mime, bool encoder) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.colorFormats.find({mime, encoder});
  // A list that was set wins even when it is empty.
  if (it != s.colorFormats.end()) return it->second;
  return {21, 19, 0x7F420888};
}

Layout CurrentLayout() {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.layout;
}

// Uses up one injected failure. After FailNext with count 2, two calls return true and the third
// goes ahead. Status is written only on true.
bool TakeFailure(media_testing::Call call, status_t* status) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.failures.find(call);
  if (it == s.failures.end() || it->second.second <= 0) return false;
  *status = it->second.first;
  if (--it->second.second == 0) s.failures.erase(it);
  return true;
}

void RecordConfigure(const std::string& component, const sp<AMessage>& format) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  // Copied, so the log keeps the message as it was at the call. The message must not be null.
  s.configureLog.push_back({component, format->dup()});
}

void RecordParameters(const std::string& component, const sp<AMessage>& params) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.parameterLog.push_back({component, params->dup()});
}

void CountCodec(int delta) {
  State& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.liveCodecs += delta;
}

}  // namespace media_internal

namespace media_testing {

using media_internal::TheState;

// Leaves liveCodecs alone, because codecs still alive will count themselves down later.
void Reset() {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.prefix = "c2.";
  s.absent.clear();
  s.colorFormats.clear();
  s.layout = {16, 16, 0, true, 1};
  s.failures.clear();
  s.configureLog.clear();
  s.parameterLog.clear();
}

void SetComponentPrefix(const char* prefix) {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.prefix = prefix ? prefix : "";
}

void SetComponentPresent(const char* mime, bool encoder, bool present) {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.absent[{mime ? mime : "", encoder}] = !present;
}

void SetColorFormats(const char* mime, bool encoder, const std::vector<uint32_t>& formats) {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.colorFormats[{mime ? mime : "", encoder}] = formats;
}

void SetEncoderInputAlignment(uint32_t strideAlign, uint32_t sliceHeightAlign) {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  // Zero becomes 1, which means no alignment.
  s.layout.strideAlign = strideAlign ? strideAlign : 1;
  s.layout.sliceHeightAlign = sliceHeightAlign ? sliceHeightAlign : 1;
}

void SetInputCapacity(size_t bytes) {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.layout.inputCapacity = bytes;
}

void SetFlexibleAsNV12(bool nv12) {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.layout.flexibleAsNV12 = nv12;
}

void SetDecoderOutputDelay(int pictures) {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  s.layout.decoderOutputDelay = pictures < 0 ? 0 : pictures;
}

// Replaces a failure already set for this call instead of adding to it; a count of zero or less
// cancels it.
void FailNext(Call call, status_t status, int count) {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  if (count <= 0) {
    s.failures.erase(call);
  } else {
    s.failures[call] = {status, count};
  }
}

std::vector<Record> ConfigureLog() {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.configureLog;
}

std::vector<Record> ParameterLog() {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.parameterLog;
}

int LiveCodecs() {
  auto& s = TheState();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.liveCodecs;
}

}  // namespace media_testing
}  // namespace android
