/*
 * Makes reproducible NV12 pictures, runs them through a MediaCodec encoder or decoder and collects
 * what comes out. StartCodec hands back a running codec with its buffer arrays; Encode and Decode
 * then take turns between queueing one input and draining the output that is ready, since
 * undrained output can keep a codec from freeing input buffers. Both finish with an empty
 * end-of-stream input and drain until that flag returns, so a Codec serves one run and the caller
 * releases it. Units from Encode can go straight into Decode, and PsnrNV12 compares the result
 * with a picture drawn again from its frame number.
 */
#include "CodecHarness.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/MediaCodecConstants.h"
#include "media/MediaErrors.h"

namespace mediatest {

using namespace android;

// The result depends on the arguments alone, so a test can draw frame i again as the reference
// instead of keeping it. At 320x240 the square is 64 wide and moves 4 right and 2 down per frame,
// wrapping at 256 and 176: frame 70 puts it at x = 280 % 256 = 24.
std::vector<uint8_t> MovingPicture(int width, int height, int frame) {
  std::vector<uint8_t> p(static_cast<size_t>(width) * height * 3 / 2);
  uint8_t* y = p.data();
  uint8_t* uv = y + static_cast<size_t>(width) * height;
  const int box = std::max(8, width / 5);
  // The max keeps the divisor above zero when the square is as wide as the picture or wider; the
  // offset is then 0.
  const int bx = (frame * 4) % std::max(1, width - box);
  const int by = (frame * 2) % std::max(1, height - box);
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < width; ++c) {
      // Each direction adds at most 99, so the gradient runs from 16 to 214. Inside the square it
      // is replaced by a checkerboard of 4x4 cells at 40 and 220.
      int v = 16 + (c * 200) / width / 2 + (r * 200) / height / 2;
      if (c >= bx && c < bx + box && r >= by && r < by + box) v = ((c - bx) / 4 + (r - by) / 4) % 2 ? 220 : 40;
      // Grain that changes every frame, so that the rate control has to
      // choose: a still scene would cost almost nothing at any rate.
      uint32_t h = static_cast<uint32_t>(c) * 73856093u ^ static_cast<uint32_t>(r) * 19349663u ^
                   static_cast<uint32_t>(frame) * 83492791u;
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      h ^= h >> 15;
      // h % 9 is 0 to 8, so the grain shifts a sample by -4 to +4.
      v += static_cast<int>(h % 9) - 4;
      y[r * width + c] = static_cast<uint8_t>(std::min(255, std::max(0, v)));
    }
  }
  for (int r = 0; r < height / 2; ++r) {
    for (int c = 0; c < width / 2; ++c) {
      // U rises from 90 to at most 149 across the picture and V falls from 160 to no less than 101
      // down it, so swapped or shifted chroma shows up in the PSNR.
      uv[r * width + 2 * c] = static_cast<uint8_t>(90 + (c * 60) / (width / 2));
      uv[r * width + 2 * c + 1] = static_cast<uint8_t>(160 - (r * 60) / (height / 2));
    }
  }
  // Frame counter: a row of 8 blocks, bright for the bits that are set.
  for (int bit = 0; bit < 8 && (bit + 1) * 8 <= width; ++bit) {
    for (int r = 0; r < 8 && r < height; ++r) {
      // The lowest bit is leftmost: frame 5 lights blocks 0 and 2. Drawn last, the blocks cover
      // the grain and stay flat. The pattern repeats after 256 frames, and a width under 64 has
      // room for fewer bits.
      for (int c = 0; c < 8; ++c) y[r * width + bit * 8 + c] = (frame >> bit) & 1 ? 235 : 16;
    }
  }
  return p;
}

double PsnrNV12(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width, int height) {
  size_t n = static_cast<size_t>(width) * height * 3 / 2;
  // A picture that is too short scores 0, so it fails a quality threshold instead of being read
  // past its end.
  if (a.size() < n || b.size() < n) return 0;
  double se = 0;
  for (size_t i = 0; i < n; ++i) {
    double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  // Equal pictures would divide by zero below. For scale, an error of 1 in every sample gives
  // about 48.1 dB and an error of 8 about 30.1 dB.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * n / se);
}

sp<AMessage> EncoderFormat(const char* mime, int width, int height, int bitrate, int fps) {
  sp<AMessage> f = new AMessage();
  f->setString("mime", mime);
  f->setInt32("width", width);
  f->setInt32("height", height);
  f->setInt32("encoder", 1);
  f->setInt32("color-format", COLOR_FormatYUV420SemiPlanar);
  f->setInt32("stride", width);
  f->setInt32("slice-height", height);
  f->setInt32("bitrate", bitrate);
  f->setInt32("frame-rate", fps);
  // The interval is in seconds: at 15 frames per second a periodic key picture is due only after
  // 60 frames.
  f->setInt32("i-frame-interval", 4);
  f->setInt32("bitrate-mode", BITRATE_MODE_CBR);
  return f;
}

Codec StartCodec(const char* mimeOrName, bool byName, bool encoder, const sp<AMessage>& format) {
  Codec c;
  c.looper = new ALooper();
  c.looper->setName(encoder ? "test_enc_looper" : "test_dec_looper");
  c.looper->start(false, false, 0);
  c.codec = byName ? MediaCodec::CreateByComponentName(c.looper, mimeOrName)
                   : MediaCodec::CreateByType(c.looper, mimeOrName, encoder);
  // The order matters: the codec must be configured before it starts, and its buffer arrays are
  // fetched once it runs. The first failing step skips the rest, and the codec is released before
  // the reference is dropped.
  if (!c.codec || c.codec->configure(format, nullptr, nullptr, 0) != OK ||
      c.codec->start() != OK || c.codec->getInputBuffers(&c.inputs) != OK ||
      c.codec->getOutputBuffers(&c.outputs) != OK) {
    if (c.codec) c.codec->release();
    c.codec.clear();
  }
  return c;
}

namespace {

// Reads what is ready; true once end of stream was seen.
bool DrainEncoder(Codec& c, EncodeResult* r, int64_t timeoutUs) {
  for (;;) {
    size_t index, offset, size;
    int64_t pts;
    uint32_t flags;
    status_t s = c.codec->dequeueOutputBuffer(&index, &offset, &size, &pts, &flags, timeoutUs);
    // These two results carry no buffer, so there is nothing to release. After a buffer change the
    // array must be fetched again before the next index is used with it.
    if (s == INFO_FORMAT_CHANGED || s == INFO_OUTPUT_BUFFERS_CHANGED) {
      if (s == INFO_FORMAT_CHANGED && r->units.empty()) r->formatBeforeFirstUnit = true;
      if (s == INFO_OUTPUT_BUFFERS_CHANGED) c.codec->getOutputBuffers(&c.outputs);
      r->infos.push_back(s);
      continue;
    }
    if (s != OK) return false;
    Unit u;
    const uint8_t* data = c.outputs[index]->base() + offset;
    // The bytes are copied out first because the buffer goes back to the codec with
    // releaseOutputBuffer.
    u.bytes.assign(data, data + size);
    u.ptsUs = pts;
    u.flags = flags;
    c.codec->releaseOutputBuffer(index);
    if (flags & BUFFER_FLAG_END_OF_STREAM) {
      // End of stream may arrive on a last coded unit or on an empty buffer; only the former
      // counts as a unit.
      if (size) r->units.push_back(u);
      return true;
    }
    r->units.push_back(u);
  }
}

}  // namespace

EncodeResult Encode(Codec& c, int width, int height, int frames,
                    const std::function<void(int, MediaCodec&)>& control) {
  EncodeResult r;
  bool ended = false;
  // The loop runs once more than there are frames; the extra turn queues the empty end-of-stream
  // buffer.
  for (int i = 0; i <= frames; ++i) {
    if (i < frames && control) control(i, *c.codec);
    size_t index;
    while (c.codec->dequeueInputBuffer(&index, 20000) != OK) ended = DrainEncoder(c, &r, 0) || ended;
    sp<MediaCodecBuffer> buffer = c.inputs[index];
    int32_t stride = width, rows = height;
    buffer->format()->findInt32("stride", &stride);
    buffer->format()->findInt32("slice-height", &rows);
    size_t used = 0;
    // Space for the codec's own layout, not the packed picture: 320x240 with stride 384 and slice
    // height 256 needs 98304 + 46080 = 144384 bytes.
    const size_t need = static_cast<size_t>(rows) * stride + static_cast<size_t>(height / 2) * stride;
    const bool fits = need <= buffer->capacity() && stride >= width && rows >= height;
    if (i < frames && !fits) {
      // A buffer too small for the picture ends the stream here: the caller
      // sees fewer units than frames instead of memory written past the end.
      c.codec->queueInputBuffer(index, 0, 0, 0, BUFFER_FLAG_END_OF_STREAM);
      break;
    }
    if (i < frames) {
      std::vector<uint8_t> p = MovingPicture(width, height, i);
      for (int row = 0; row < height; ++row) {
        std::memcpy(buffer->base() + static_cast<size_t>(row) * stride, p.data() + static_cast<size_t>(row) * width, width);
      }
      // Chroma starts after the slice height, which may exceed the picture height, so the padding
      // rows are skipped.
      uint8_t* uv = buffer->base() + static_cast<size_t>(rows) * stride;
      for (int row = 0; row < height / 2; ++row) {
        std::memcpy(uv + static_cast<size_t>(row) * stride,
                    p.data() + static_cast<size_t>(width) * height + static_cast<size_t>(row) * width, width);
      }
      used = static_cast<size_t>(rows) * stride + static_cast<size_t>(height / 2) * stride;
    }
    c.codec->queueInputBuffer(index, 0, used, static_cast<int64_t>(i) * 66000,
                              i < frames ? 0 : BUFFER_FLAG_END_OF_STREAM);
    // The drain stands left of the ||, so it still runs once ended is true, and a true value is
    // kept.
    ended = DrainEncoder(c, &r, 0) || ended;
  }
  // The end of stream may already have come out with the last drain. A codec
  // that never ends its stream fails the caller's checks instead of hanging.
  for (int wait = 0; !ended && wait < 10; ++wait) ended = DrainEncoder(c, &r, 2000000);
  return r;
}

DecodeResult Decode(Codec& c, const std::vector<Unit>& units, bool withConfig) {
  DecodeResult r;
  sp<AMessage> format;
  c.codec->getOutputFormat(&format);
  std::vector<Unit> feed;
  for (const Unit& u : units) {
    // Leaves out the parameter sets when the caller wants to see the decoder without them.
    if (!withConfig && (u.flags & BUFFER_FLAG_CODEC_CONFIG)) continue;
    feed.push_back(u);
  }
  bool ended = false;
  auto drain = [&](int64_t timeoutUs) {
    for (;;) {
      size_t index, offset, size;
      int64_t pts;
      uint32_t flags;
      status_t s = c.codec->dequeueOutputBuffer(&index, &offset, &size, &pts, &flags, timeoutUs);
      if (s == INFO_FORMAT_CHANGED) {
        // The new format has to be in place before the next picture is read, since its crop and
        // colour layout come from there.
        c.codec->getOutputFormat(&format);
        r.formats.push_back(format);
        if (r.pictures.empty()) ++r.formatChangesBeforeFirstPicture;
        continue;
      }
      if (s == INFO_OUTPUT_BUFFERS_CHANGED) {
        c.codec->getOutputBuffers(&c.outputs);
        continue;
      }
      if (s != OK) return;
      if (size > 0) {
        int32_t left = 0, top = 0, right = 0, bottom = 0, stride = 0, rows = 0, color = 0;
        format->findRect("crop", &left, &top, &right, &bottom);
        sp<MediaCodecBuffer> b = c.outputs[index];
        b->format()->findInt32("stride", &stride);
        b->format()->findInt32("slice-height", &rows);
        format->findInt32("color-format", &color);
        Picture p;
        // The crop's right and bottom edges are inclusive: 0 to 319 is a width of 320.
        p.width = right - left + 1;
        p.height = bottom - top + 1;
        p.ptsUs = pts;
        p.nv12.resize(static_cast<size_t>(p.width) * p.height * 3 / 2);
        const uint8_t* src = b->base() + offset;
        for (int row = 0; row < p.height; ++row) {
          std::memcpy(&p.nv12[static_cast<size_t>(row) * p.width], src + static_cast<size_t>(row) * stride, p.width);
        }
        uint8_t* uv = &p.nv12[static_cast<size_t>(p.width) * p.height];
        const uint8_t* chroma = src + static_cast<size_t>(rows) * stride;
        for (int row = 0; row < p.height / 2; ++row) {
          for (int col = 0; col < p.width / 2; ++col) {
            if (color == COLOR_FormatYUV420Planar) {
              // Planar chroma is a U plane of rows / 2 lines, each stride / 2 long, followed by V.
              // With stride 320 and 240 rows, V starts 120 * 160 = 19200 bytes after U. Both
              // layouts end up interleaved in the Picture.
              uv[row * p.width + 2 * col] = chroma[row * (stride / 2) + col];
              uv[row * p.width + 2 * col + 1] = chroma[(rows / 2) * (stride / 2) + row * (stride / 2) + col];
            } else {
              uv[row * p.width + 2 * col] = chroma[row * stride + 2 * col];
              uv[row * p.width + 2 * col + 1] = chroma[row * stride + 2 * col + 1];
            }
          }
        }
        r.pictures.push_back(std::move(p));
      }
      c.codec->releaseOutputBuffer(index);
      if (flags & BUFFER_FLAG_END_OF_STREAM) {
        ended = true;
        return;
      }
    }
  };
  for (size_t i = 0; i <= feed.size(); ++i) {
    size_t index;
    while (c.codec->dequeueInputBuffer(&index, 20000) != OK) drain(0);
    size_t size = 0;
    if (i < feed.size()) {
      size = feed[i].bytes.size();
      std::memcpy(c.inputs[index]->base(), feed[i].bytes.data(), size);
    }
    // Units go in with flags 0, codec-config ones too, so the decoder has to recognise parameter
    // sets from their bytes.
    c.codec->queueInputBuffer(index, 0, size, i < feed.size() ? feed[i].ptsUs : 0,
                              i < feed.size() ? 0 : BUFFER_FLAG_END_OF_STREAM);
    drain(0);
  }
  // Waits at most ten times two seconds for the end; a decoder that never signals it returns with
  // the pictures it gave so far.
  for (int wait = 0; !ended && wait < 10; ++wait) drain(2000000);
  return r;
}

// Searches for the three-byte code and counts a zero right before it as part of a four-byte one.
// In 00 00 00 01 67 AA 00 00 00 01 68 the codes are found at 1 and 7, giving units of size 2 at
// offset 0 and size 1 at offset 6.
std::vector<Nal> SplitNals(const std::vector<uint8_t>& b) {
  std::vector<size_t> codes;  // offsets of 00 00 01
  for (size_t i = 0; i + 3 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) codes.push_back(i);
  }
  std::vector<Nal> nals;
  for (size_t k = 0; k < codes.size(); ++k) {
    size_t start = codes[k] + 3;
    // A start code at the very end has no header byte to report, so it yields no unit.
    if (start >= b.size()) break;
    int sc = codes[k] > 0 && b[codes[k] - 1] == 0 ? 4 : 3;
    size_t end = b.size();
    if (k + 1 < codes.size()) end = codes[k + 1] - (codes[k + 1] > 0 && b[codes[k + 1] - 1] == 0 ? 1 : 0);
    nals.push_back({sc, b[start], end - start, codes[k] + 3 - static_cast<size_t>(sc)});
  }
  return nals;
}

}  // namespace mediatest
