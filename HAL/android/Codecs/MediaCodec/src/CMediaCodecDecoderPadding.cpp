// CMediaCodecDecoder padding mode: the renderer is bound to a render box of
// the display rectangle's aspect, and each picture is scaled, turned by its
// CVO and the device orientation, and letterboxed into that box.
#include <cstring>

#include "CMediaCodecDecoder.h"
#include "ImageUtils.h"
#include "media/MediaCodecConstants.h"
#include "qoz/QozLog.h"

namespace {

// Rotation code of the image functions, indexed by device orientation - CVO + 3.
constexpr int kDisplayRotation[7] = {1, 3, 2, 0, 1, 3, 2};

// By the table above, a difference of 0 gives code 0, of 2 either way gives 3, and the odd
// differences give 1 or 2. The quarter turns are thus 1 and 2, and only they exchange width and
// height.
bool SwapsSides(int code) { return code == 1 || code == 2; }

unsigned int Quotient(uint64_t a, uint64_t b) { return b ? static_cast<unsigned int>(a / b) : 0; }

unsigned int EvenUp(unsigned int v) { return (v + 1) & ~1u; }

}  // namespace

void CMediaCodecDecoder::UpdateDisplayRotation(int cvo) {
  // With orientation 0 and CVO 1 the index is 2 and the code 2; with 3 and 1 it is 5 and the code
  // 3. Values from 0 to 3 on both sides stay within the table; an index outside it leaves the
  // former rotation in force.
  const int index = mDeviceOrient - cvo + 3;
  if (index >= 0 && index <= 6) mDisplayRotation = kDisplayRotation[index];
}

void CMediaCodecDecoder::FitRenderBox(unsigned int boxWidth, unsigned int boxHeight) {
  // The largest box of the display rectangle's aspect, in the picture's
  // orientation, that fits in the picture.
  const unsigned int w = mnInputImageWidth, h = mnInputImageHeight;
  // Whole-number quotients: 640x480 and 1600x900 both give 1, while 300x400 gives 0 and so has the
  // picture's sides exchanged below.
  const bool same = Quotient(w, h) == Quotient(boxWidth, boxHeight);
  const unsigned int x = same ? w : h, y = same ? h : w;
  // Picture 640x480 and rectangle 1600x900: 576000 < 768000, so the width stays 640 and the height
  // becomes 360. Neither side exceeds the picture's, which keeps the box within the work buffers
  // that ProcessRotation checks against.
  if (static_cast<uint64_t>(x) * boxHeight < static_cast<uint64_t>(y) * boxWidth) {
    mRenderWidth = x;
    mRenderHeight = Quotient(static_cast<uint64_t>(x) * boxHeight, boxWidth) & ~3u;
  } else {
    mRenderWidth = Quotient(static_cast<uint64_t>(y) * boxWidth, boxHeight) & ~3u;
    mRenderHeight = y;
  }
}

void CMediaCodecDecoder::FillPadColour(unsigned int W, unsigned int H) {
  uint8_t* box = mBufferRotation.get();
  const size_t luma = static_cast<size_t>(W) * H;
  std::memset(box, mPadY, luma);
  // Equal chroma values need no knowledge of the layout. Black, for instance, gives 128 for both.
  if (mPadU == mPadV) {
    std::memset(box + luma, mPadU, luma / 2);
  } else if (mColorFormat == android::COLOR_FormatYUV420Planar) {
    std::memset(box + luma, mPadU, luma / 4);
    std::memset(box + luma * 5 / 4, mPadV, luma / 4);
  } else {
    for (size_t i = 0; i < luma / 2; i += 2) {
      box[luma + i] = static_cast<uint8_t>(mPadU);
      if (i + 1 < luma / 2) box[luma + i + 1] = static_cast<uint8_t>(mPadV);
    }
  }
}

void CMediaCodecDecoder::CopyIntoBox(unsigned int W, unsigned int H, unsigned int fw, unsigned int fh,
                                     bool wide) {
  uint8_t* box = mBufferRotation.get();
  const uint8_t* fit = mBufferTemp.get();
  const bool planar = mColorFormat == android::COLOR_FormatYUV420Planar;
  const size_t boxLuma = static_cast<size_t>(W) * H, fitLuma = static_cast<size_t>(fw) * fh;
  if (wide) {
    // The offset must be even because one chroma row serves two luma rows. A 480x360 picture in a
    // 480x640 box starts at row 140, its chroma 70 rows into the chroma plane.
    const size_t o = EvenUp((H - fh) / 2);
    std::memcpy(box + o * W, fit, fitLuma);
    if (planar) {
      std::memcpy(box + boxLuma + o * W / 4, fit + fitLuma, fitLuma / 4);
      std::memcpy(box + boxLuma * 5 / 4 + o * W / 4, fit + fitLuma * 5 / 4, fitLuma / 4);
    } else {
      std::memcpy(box + boxLuma + o * W / 2, fit + fitLuma, fitLuma / 2);
    }
    return;
  }
  const size_t c = EvenUp((W - fw) / 2);
  if (planar) {
    // One loop over H rows also covers both chroma planes: each has H / 2 rows of half width, and
    // V follows U directly in the box and in the fitted picture alike.
    for (size_t r = 0; r < H; ++r) {
      std::memcpy(box + r * W + c, fit + r * fw, fw);
      std::memcpy(box + boxLuma + r * W / 2 + c / 2, fit + fitLuma + r * fw / 2, fw / 2);
    }
  } else {
    // NV12 chroma rows are as many bytes wide as luma rows, so they are copied as H / 2 further
    // rows. The even column offset keeps the U and V bytes in their places.
    const size_t rows = H * 3 / 2 ? H * 3 / 2 : 1;
    for (size_t r = 0; r < rows; ++r) std::memcpy(box + r * W + c, fit + r * fw, fw);
  }
}

// Returns the picture itself, mBufferRotation or null; the caller owns none of them, and the next
// call overwrites the box. The decoder lock must be held.
unsigned char* CMediaCodecDecoder::ProcessRotation(unsigned char* picture, unsigned int W,
                                                   unsigned int H, int code) {
  VE_LOG(3, "rotation %d", code);
  const unsigned int w = mnInputImageWidth, h = mnInputImageHeight;
  // A box that is empty or larger than the work buffers cannot be drawn.
  if (!picture || W == 0 || H == 0 || static_cast<uint64_t>(W) * H > static_cast<uint64_t>(w) * h ||
      !mBufferRotation || !mBufferTemp) {
    VE_LOG(1, "box %ux%u refused", W, H);
    return nullptr;
  }
  const bool planar = mColorFormat == android::COLOR_FormatYUV420Planar;
  auto turn = [planar](uint8_t* src, uint8_t* dst, unsigned int sw, unsigned int sh, int how) {
    if (planar) {
      Rotate420(src, dst, static_cast<int>(sw), static_cast<int>(sh), how);
    } else {
      Rotate(src, dst, static_cast<int>(sw), static_cast<int>(sh), how, KMR_RAW_NV12, KMR_RAW_NV12);
    }
  };
  auto scale = [planar](uint8_t* src, unsigned int sw, unsigned int sh, uint8_t* dst, unsigned int dw,
                        unsigned int dh) {
    if (planar) {
      Resize420(src, static_cast<int>(sw), static_cast<int>(sh), dst, static_cast<int>(dw),
                static_cast<int>(dh));
    } else {
      Resize(src, static_cast<int>(sw), static_cast<int>(sh), dst, static_cast<int>(dw),
             static_cast<int>(dh), KMR_RAW_NV12);
    }
  };
  const unsigned int rw = SwapsSides(code) ? h : w, rh = SwapsSides(code) ? w : h;
  if (rw == W && rh == H) {
    if (code == 0) return picture;
    turn(picture, mBufferRotation.get(), w, h, code);
    return mBufferRotation.get();
  }
  // A 640x480 picture with code 1 counts as 480x640. In a 640x360 box it is not wide: the height
  // is 360, the width 270 cut to 268, and the bars stand left and right.
  const bool wide = static_cast<uint64_t>(rh) * W < static_cast<uint64_t>(rw) * H;
  unsigned int fw, fh;
  if (wide) {
    fw = W;
    fh = ((rh * W + rw - 1) / rw) & ~3u;
  } else {
    fw = ((rw * H + rh - 1) / rh) & ~3u;
    fh = H;
  }
  if (fw == 0 || fh == 0) return nullptr;
  // Scaling comes before the turn, so for a quarter turn the target sides are exchanged: 360x268
  // is turned into 268x360.
  if (SwapsSides(code)) {
    scale(picture, w, h, mBufferRotation.get(), fh, fw);
    turn(mBufferRotation.get(), mBufferTemp.get(), fh, fw, code);
  } else {
    scale(picture, w, h, mBufferRotation.get(), fw, fh);
    turn(mBufferRotation.get(), mBufferTemp.get(), fw, fh, code);
  }
  // mBufferRotation held the scaled picture until the turn had read it. Only now may it be filled
  // as the box, and the picture goes over the colour last.
  FillPadColour(W, H);
  CopyIntoBox(W, H, fw, fh, wide);
  return mBufferRotation.get();
}

int CMediaCodecDecoder::SetRenderResolution(unsigned int width, unsigned int height) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mPaddingMode) return 0;
  if (!mInitialised) {
    // There is no picture to fit to yet: the rectangle is kept as given, and
    // SetResolutionAndBuffers fits it later.
    mRenderWidth = width;
    mRenderHeight = height;
  } else {
    FitRenderBox(width, height);
  }
  VE_LOG(3, "Resolution(%d:%d) Render width=%d height=%d", width, height, mRenderWidth, mRenderHeight);
  return 0;
}

int CMediaCodecDecoder::applyRotation(unsigned int rotation, bool /*flag*/) {
  VE_LOG(1, "MediaCodecDecoder");
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mPaddingMode) return 0;
  VE_LOG(1, "padding mode (ch:%d)", mChannel.load());
  if (static_cast<int>(rotation) == mRenderRotation) {
    VE_LOG(1, "MediaCodecDecoder::same rotation");
    return 0;
  }
  mRenderRotation = static_cast<int>(rotation);
  // The last picture is drawn again from mBuffer, so the change shows without waiting for the next
  // one. mFrameReady tells that mBuffer has been filled since it was allocated.
  if (mRenderer && mWindow && ModifyRender() == 0 && mFrameReady) {
    if (mBuffer && mBufferRotation && mBufferTemp) {
      UpdateDisplayRotation(static_cast<int>(mLastCVO));
      VE_LOG(3, "MediaCodecDecoder::remote rot=%d Orient=%d width=%d height=%d", mDisplayRotation,
             mDeviceOrient, mnInputImageWidth, mnInputImageHeight);
      unsigned char* box = ProcessRotation(mBuffer.get(), mRenderWidth, mRenderHeight, mDisplayRotation);
      if (box) mRenderer->drawFrame(box, mRenderWidth * mRenderHeight * 3 / 2);
    } else {
      VE_LOG(1, "buffer is null (%p,%p,%p)", mBuffer.get(), mBufferRotation.get(), mBufferTemp.get());
      return 0;
    }
  }
  VE_LOG(1, "Exit");
  return 0;
}

int CMediaCodecDecoder::DisablePeerDimension(bool on) {
  VE_LOG(1, "decoder DisablePeerDimension %d", on ? 1 : 0);
  if (on) {
    {
      // The lock is released before applyRotation, which takes it itself; std::mutex cannot be
      // locked twice by one thread.
      std::lock_guard<std::mutex> lock(mMutex);
      mDeviceOrient = 0;
    }
    applyRotation(0, false);
  }
  std::lock_guard<std::mutex> lock(mMutex);
  const bool changed = mPaddingMode != on;
  mPaddingMode = on;
  if (!changed || !mInitialised) return 0;
  // Switched while decoding: the next picture must find what the new mode
  // draws with, or the far-end video would stop until the size changes.
  if (on) {
    AllocateBuffers(true);
    // The new mBuffer holds no picture yet, so applyRotation must not redraw from it.
    mFrameReady = false;
  } else if (mRenderWidth != mnInputImageWidth || mRenderHeight != mnInputImageHeight) {
    mRenderWidth = mnInputImageWidth;
    mRenderHeight = mnInputImageHeight;
    // Without padding DrawFrame hands over whole pictures, so the renderer is bound again at the
    // picture's size instead of the box's.
    ModifyRender();
  }
  return 0;
}

int CMediaCodecDecoder::SetDeviceOrient(int orient) {
  VE_LOG(1, "MediaCodecDecoder:: %d", orient);
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mPaddingMode) return 0;
  // Takes effect when UpdateDisplayRotation next runs, with the next drawn picture or a changed
  // rotation.
  mDeviceOrient = orient;
  VE_LOG(1, "padding mode (ch:%d)", mChannel.load());
  return 0;
}
