// Drives the codec stand-in through its MediaCodec calls only, as the engine
// does: a synthetic moving picture in, coded units out, pictures back.
#ifndef TESTS_PLATFORM_MEDIA_CODECHARNESS_H
#define TESTS_PLATFORM_MEDIA_CODECHARNESS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/ALooper.h"
#include "media/AMessage.h"
#include "media/MediaCodec.h"

namespace mediatest {

using android::sp;

// NV12, packed: a gradient with a textured square that moves and a frame
// counter in the corner.
std::vector<uint8_t> MovingPicture(int width, int height, int frame);
// PSNR of the luma and chroma of two packed NV12 pictures, in dB (99 when equal).
double PsnrNV12(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width, int height);

struct Unit {
  std::vector<uint8_t> bytes;
  int64_t ptsUs = 0;
  uint32_t flags = 0;
};

struct EncodeResult {
  std::vector<android::status_t> infos;  // -1012 / -1014 in the order seen, before each unit
  bool formatBeforeFirstUnit = false;
  std::vector<Unit> units;               // codec-config included
};

struct Codec {
  sp<android::ALooper> looper;
  sp<android::MediaCodec> codec;
  android::Vector<sp<android::MediaCodecBuffer>> inputs;
  android::Vector<sp<android::MediaCodecBuffer>> outputs;
};

// Creates, configures and starts; codec null on any failure.
Codec StartCodec(const char* mimeOrName, bool byName, bool encoder, const sp<android::AMessage>& format);

sp<android::AMessage> EncoderFormat(const char* mime, int width, int height, int bitrate, int fps);

// Encodes frames pictures; before picture i, control(i, codec) may set
// parameters. Ends with end of stream and drains everything.
EncodeResult Encode(Codec& c, int width, int height, int frames,
                    const std::function<void(int, android::MediaCodec&)>& control = nullptr);

struct Picture {
  std::vector<uint8_t> nv12;  // packed, the decoded size
  int width = 0;
  int height = 0;
  int64_t ptsUs = 0;
};
struct DecodeResult {
  std::vector<Picture> pictures;
  std::vector<sp<android::AMessage>> formats;  // every output format announced
  int formatChangesBeforeFirstPicture = 0;
};
// Feeds every unit but codec-config ones (those too when withConfig), then
// end of stream; reads the pictures back through the announced layout.
DecodeResult Decode(Codec& c, const std::vector<Unit>& units, bool withConfig = true);

// NAL units of an Annex-B unit.
struct Nal {
  int startCode;  // 3 or 4
  uint8_t header; // first header byte
  size_t size;    // header included, up to the next start code
  size_t offset;  // of the start code
};
std::vector<Nal> SplitNals(const std::vector<uint8_t>& bytes);

}  // namespace mediatest

#endif  // TESTS_PLATFORM_MEDIA_CODECHARNESS_H
