// Per-frame encode and decode time through the MediaCodec layer, beside the
// same codec with the same settings driven through libavcodec directly.
// Both sides copy the camera picture into the codec's input and, for
// decoding, take the picture out into memory of their own.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include "LavcEncoder.h"
#include "media/ALooper.h"
#include "media/MediaCodec.h"
#include "media/MediaCodecConstants.h"

using namespace android;

namespace {

constexpr int kFrames = 30;
constexpr int kFps = 30;

struct Kind {
  const char* mime;
  const media_internal::EncoderKind& (*encoder)();
  AVCodecID decoder;
};
const Kind kKinds[] = {
    {"video/avc", media_internal::H264EncoderKind, AV_CODEC_ID_H264},
    {"video/hevc", media_internal::H265EncoderKind, AV_CODEC_ID_HEVC},
    {"video/3gpp", media_internal::H263EncoderKind, AV_CODEC_ID_H263},
};

int Bitrate(int w, int h) { return w * h * 3; }  // 0.9 Mbit/s at 640x480, 2.8 at 720p

// NV12 pictures with detail that moves.
std::vector<std::vector<uint8_t>> Pictures(int w, int h) {
  std::vector<std::vector<uint8_t>> out;
  for (int f = 0; f < kFrames; ++f) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) p[y * w + x] = static_cast<uint8_t>(((x + 3 * f) ^ (y + f)) * 7 + (x * y + f) % 13);
    }
    out.push_back(std::move(p));
  }
  return out;
}

sp<AMessage> Format(const char* mime, int w, int h, bool encoder) {
  sp<AMessage> f = new AMessage();
  f->setString("mime", mime);
  f->setInt32("width", w);
  f->setInt32("height", h);
  f->setInt32("encoder", encoder ? 1 : 0);
  f->setInt32("color-format", COLOR_FormatYUV420SemiPlanar);
  f->setInt32("bitrate", Bitrate(w, h));
  f->setInt32("frame-rate", kFps);
  f->setInt32("i-frame-interval", 2);
  f->setInt32("bitrate-mode", BITRATE_MODE_CBR);
  if (!encoder) f->setInt32("display-delay0", 1);
  return f;
}

struct Layer {
  sp<ALooper> looper = new ALooper();
  sp<MediaCodec> codec;
  Vector<sp<MediaCodecBuffer>> in, out;
  std::vector<uint8_t> config;  // the last codec-config output
  Layer(const sp<AMessage>& format, bool encoder, const char* mime) {
    looper->start();
    codec = MediaCodec::CreateByType(looper, mime, encoder);
    codec->configure(format, nullptr, nullptr, 0);
    codec->start();
    codec->getInputBuffers(&in);
    codec->getOutputBuffers(&out);
  }
  ~Layer() { codec->release(); }
  void queue(const uint8_t* data, size_t size, int64_t pts) {
    size_t index;
    while (codec->dequeueInputBuffer(&index, 100000) != OK) {
    }
    std::memcpy(in[index]->base(), data, size);
    codec->queueInputBuffer(index, 0, size, pts, 0);
  }
  // Waits for the next buffer; copies it out when into is given.
  std::vector<uint8_t> next(uint8_t* into) {
    for (;;) {
      size_t index, offset, size;
      int64_t pts;
      uint32_t flags;
      status_t s = codec->dequeueOutputBuffer(&index, &offset, &size, &pts, &flags, 1000000);
      if (s == INFO_OUTPUT_BUFFERS_CHANGED) codec->getOutputBuffers(&out);
      if (s != OK) continue;
      std::vector<uint8_t> bytes;
      if (into) {
        std::memcpy(into, out[index]->base() + offset, size);
      } else {
        bytes.assign(out[index]->base() + offset, out[index]->base() + offset + size);
      }
      codec->releaseOutputBuffer(index);
      if (flags & BUFFER_FLAG_CODEC_CONFIG) {
        config = bytes;
        continue;
      }
      return bytes;
    }
  }
};

void LayerEncode(benchmark::State& state) {
  const Kind& k = kKinds[state.range(0)];
  const int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
  auto pictures = Pictures(w, h);
  Layer layer(Format(k.mime, w, h, true), true, k.mime);
  int64_t n = 0;
  for (auto _ : state) {
    layer.queue(pictures[n % kFrames].data(), pictures[0].size(), n * 33333);
    benchmark::DoNotOptimize(layer.next(nullptr));
    ++n;
  }
}

struct Direct {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  ~Direct() {
    avcodec_free_context(&ctx);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

// The stand-in's encoder settings, applied by hand to a bare context.
void OpenDirectEncoder(Direct& d, const Kind& k, int w, int h) {
  media_internal::EncoderSettings s;
  s.width = w;
  s.height = h;
  s.stride = w;
  s.sliceHeight = h;
  s.bitrate = Bitrate(w, h);
  s.fps = kFps;
  s.gop = 2 * kFps;
  s.bitrateMode = BITRATE_MODE_CBR;
  const media_internal::EncoderKind& kind = k.encoder();
  const AVCodec* codec = avcodec_find_encoder_by_name(kind.encoderName(w, h));
  d.ctx = avcodec_alloc_context3(codec);
  d.ctx->width = w;
  d.ctx->height = h;
  d.ctx->pix_fmt = kind.takesNV12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  d.ctx->time_base = AVRational{1, kFps};
  d.ctx->framerate = AVRational{kFps, 1};
  d.ctx->gop_size = d.ctx->keyint_min = s.gop;
  d.ctx->max_b_frames = 0;
  d.ctx->qmin = 2;
  d.ctx->qmax = 51;
  d.ctx->thread_count = 1;
  d.ctx->flags |= AV_CODEC_FLAG_CLOSED_GOP;
  if (kind.parameterSets) d.ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  d.ctx->bit_rate = s.bitrate;
  d.ctx->rc_max_rate = s.bitrate;
  d.ctx->rc_buffer_size = static_cast<int>(s.bitrate);
  AVDictionary* options = nullptr;
  kind.setOptions(s, d.ctx, &options);
  avcodec_open2(d.ctx, codec, &options);
  av_dict_free(&options);
  d.frame->format = d.ctx->pix_fmt;
  d.frame->width = w;
  d.frame->height = h;
  av_frame_get_buffer(d.frame, 0);
}

// The picture into the codec's frame, in the layout the codec takes (the
// device-side conversion of an NV12-only camera is left out).
void FillFrame(AVFrame* f, const std::vector<uint8_t>& nv12, int w, int h) {
  av_frame_make_writable(f);
  for (int y = 0; y < h; ++y) std::memcpy(f->data[0] + y * f->linesize[0], &nv12[y * w], w);
  const uint8_t* uv = nv12.data() + w * h;
  if (f->format == AV_PIX_FMT_NV12) {
    for (int y = 0; y < h / 2; ++y) std::memcpy(f->data[1] + y * f->linesize[1], uv + y * w, w);
  } else {
    for (int y = 0; y < h / 2; ++y) std::memcpy(f->data[1] + y * f->linesize[1], uv + y * w, w / 2);
    for (int y = 0; y < h / 2; ++y) std::memcpy(f->data[2] + y * f->linesize[2], uv + y * w + w / 2, w / 2);
  }
}

void DirectEncode(benchmark::State& state) {
  const Kind& k = kKinds[state.range(0)];
  const int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
  auto pictures = Pictures(w, h);
  Direct d;
  OpenDirectEncoder(d, k, w, h);
  int64_t n = 0;
  for (auto _ : state) {
    FillFrame(d.frame, pictures[n % kFrames], w, h);
    d.frame->pts = n++;
    avcodec_send_frame(d.ctx, d.frame);
    while (avcodec_receive_packet(d.ctx, d.packet) == 0) {
      benchmark::DoNotOptimize(d.packet->data);
      av_packet_unref(d.packet);
    }
  }
}

// Coded units of the pictures, made once through the layer.
std::vector<std::vector<uint8_t>> Stream(const Kind& k, int w, int h) {
  auto pictures = Pictures(w, h);
  Layer layer(Format(k.mime, w, h, true), true, k.mime);
  std::vector<std::vector<uint8_t>> units;
  for (int i = 0; i < kFrames; ++i) {
    layer.queue(pictures[i].data(), pictures[0].size(), i * 33333);
    units.push_back(layer.next(nullptr));
  }
  units[0].insert(units[0].begin(), layer.config.begin(), layer.config.end());
  return units;
}

void LayerDecode(benchmark::State& state) {
  const Kind& k = kKinds[state.range(0)];
  const int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
  auto units = Stream(k, w, h);
  // The parameter sets lead the first unit, as the engine's frame assembly
  // puts them before each IDR.
  Layer layer(Format(k.mime, w, h, false), false, k.mime);
  std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 2);
  int64_t n = 0;
  for (auto _ : state) {
    const auto& u = units[n % units.size()];
    layer.queue(u.data(), u.size(), n * 33333);
    layer.next(picture.data());
    ++n;
  }
  state.SetLabel(std::to_string(units.size()) + " units");
}

void DirectDecode(benchmark::State& state) {
  const Kind& k = kKinds[state.range(0)];
  const int w = static_cast<int>(state.range(1)), h = static_cast<int>(state.range(2));
  auto units = Stream(k, w, h);
  Direct d;
  d.ctx = avcodec_alloc_context3(avcodec_find_decoder(k.decoder));
  d.ctx->thread_count = 1;
  d.ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  avcodec_open2(d.ctx, avcodec_find_decoder(k.decoder), nullptr);
  std::vector<uint8_t> picture(static_cast<size_t>(w) * h * 2);
  std::vector<std::vector<uint8_t>> padded;
  for (const auto& u : units) {
    padded.push_back(u);
    padded.back().resize(u.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  }
  int64_t n = 0;
  for (auto _ : state) {
    const size_t i = n % units.size();
    d.packet->data = padded[i].data();
    d.packet->size = static_cast<int>(units[i].size());
    d.packet->pts = n++;
    avcodec_send_packet(d.ctx, d.packet);
    while (avcodec_receive_frame(d.ctx, d.frame) == 0) {
      av_image_copy_to_buffer(picture.data(), static_cast<int>(picture.size()), d.frame->data,
                              d.frame->linesize, AV_PIX_FMT_YUV420P, w, h, 1);
      av_frame_unref(d.frame);
    }
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 3; ++kind) {
    b->Args({kind, 640, 480});
    b->Args({kind, 1280, 720});
  }
  b->ArgNames({"codec", "w", "h"})->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

BENCHMARK(DirectEncode)->Apply(Sizes);
BENCHMARK(LayerEncode)->Apply(Sizes);
BENCHMARK(DirectDecode)->Apply(Sizes);
BENCHMARK(LayerDecode)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
