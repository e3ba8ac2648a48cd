// Readers whose windows the application draws into: the emoji reader (the
// camera picture is drawn onto the application's surface and the
// application's emoji picture becomes the video), the filter reader, and
// the external source (the camera reader filled by the application instead
// of a camera). Every change is made under the buffer lock, which the frame
// callbacks only ever try.
#include "Utility.h"
#include "VideoCapture.h"
#include "qoz/QozLog.h"

namespace android {

namespace {

constexpr int kModeOn = 3;
constexpr int kReaderImages = 3;

// Render record of emoji mode: NV12 pictures as the camera producer, turned
// a quarter and mirrored left to right.
_stRenderInputParam EmojiRenderParam(void* surface, int width, int height) {
  _stRenderInputParam param;
  param.flags = 0x48;
  param.rotate = 90;
  param.flip = 2;
  param.win = surface;
  param.width = width;
  param.height = height;
  param.pf = 0;
  param.bpp = 0;
  return param;
}

// A new RGBA reader of the preview size with its listener and window.
// false with the status when the reader or its window cannot be had; a
// reader without window stays in *reader.
bool MakeRgbaReader(int width, int height, AImageReader_ImageListener* listener, AImageReader** reader,
                    ANativeWindow** window, media_status_t* status) {
  if (!*reader) {
    *status = AImageReader_new(width, height, AIMAGE_FORMAT_RGBA_8888, kReaderImages, reader);
    if (*status != AMEDIA_OK) {
      *reader = nullptr;
      return false;
    }
    const media_status_t set = AImageReader_setImageListener(*reader, listener);
    if (set != AMEDIA_OK) VE_LOG(3, "set listener: %d", set);
  }
  *status = AImageReader_getWindow(*reader, window);
  if (*status != AMEDIA_OK) {
    *window = nullptr;
    return false;
  }
  return true;
}

// Detaches the listener (no callback runs once this returns) and deletes.
void DropReader(AImageReader** reader, ANativeWindow** window) {
  if (!*reader) return;
  const media_status_t status = AImageReader_setImageListener(*reader, nullptr);
  if (status != AMEDIA_OK) VE_LOG(3, "set listener: %d", status);
  AImageReader_delete(*reader);
  *reader = nullptr;
  *window = nullptr;
}

}  // namespace

ANativeWindow* CVideoCapture::startEmojiEffect(void* surface) {
  if (m_camState.load() != KMR_CAM_STATE_RUNNING) {
    VE_LOG(1, "[F#]camera didn't start");
    return nullptr;
  }
  if (m_emojiState.load() == kModeOn) {
    VE_LOG(1, "[F#]emoji is running");
    stopEmojiEffect();
  }
  bufLock();
  m_pEmojiSurface = surface;
  if (!m_pEmojiBuffer) {
    const size_t bytes = static_cast<size_t>(m_nPreviewWidth) * static_cast<size_t>(m_nPreviewHeight) * 3 / 2;
    m_pEmojiBuffer = static_cast<unsigned char*>(QOZMallocEx(bytes, __FILE__, __FUNCTION__, __LINE__));
    if (!m_pEmojiBuffer) {
      AbandonEmojiStart();
      bufUnLock();
      VE_LOG(1, "[F#]unable to alloc emoji buffer W:%d, H:%d", m_nPreviewWidth, m_nPreviewHeight);
      return nullptr;
    }
  }
  DeleteEmojiRender();
  if (surface) {
    m_pEmojiRender = CreateRender();
    _stRenderInputParam param = EmojiRenderParam(surface, m_nPreviewWidth, m_nPreviewHeight);
    const int rc = m_pEmojiRender ? m_pEmojiRender->renderInit(param) : 1;
    if (rc != 0) {
      AbandonEmojiStart();
      bufUnLock();
      if (rc == KMR_RENDER_NO_WINDOW) {
        VE_LOG(1, "Render surface is not yet assigned");
      } else {
        VE_LOG_HOOK("[F#]Render init fail");
      }
      return nullptr;
    }
  }
  media_status_t status = AMEDIA_OK;
  if (!MakeRgbaReader(m_nPreviewWidth, m_nPreviewHeight, &m_emojiListener, &m_pEmojiReader, &m_pEmojiWindow,
                      &status)) {
    AbandonEmojiStart();
    bufUnLock();
    // The reader stays when only its window failed; a later call reuses it.
    VE_LOG_HOOK(m_pEmojiReader ? "[F#]get window error: %d" : "[F#]new reader error: %d", status);
    return nullptr;
  }
  m_emojiState.store(kModeOn);
  ANativeWindow* window = m_pEmojiWindow;
  bufUnLock();
  VE_LOG(1, "emoji window %p", static_cast<void*>(window));
  return window;
}

void CVideoCapture::stopEmojiEffect() {
  if (m_camState.load() == KMR_CAM_STATE_NONE) {
    VE_LOG(1, "not initialized");
    return;
  }
  bufLock();
  DeleteEmojiMode();
  bufUnLock();
}

// The caller holds the buffer lock (or is the destructor).
void CVideoCapture::DeleteEmojiMode() {
  m_emojiState.store(0);
  DropReader(&m_pEmojiReader, &m_pEmojiWindow);
  AbandonEmojiStart();
}

// A recorded surface diverts every camera picture from the encoder: an
// emoji start that fails half-way forgets it with the buffer and the
// renderer, so that the camera's pictures go on being sent. A reader
// without its window stays for the next start to reuse. The caller holds
// the buffer lock.
void CVideoCapture::AbandonEmojiStart() {
  m_pEmojiSurface = nullptr;
  QOZMemFreeEx(m_pEmojiBuffer, __FILE__, __LINE__);
  m_pEmojiBuffer = nullptr;
  DeleteEmojiRender();
}

void CVideoCapture::DeleteEmojiRender() {
  if (!m_pEmojiRender) return;
  m_pEmojiRender->renderUninit();
  delete m_pEmojiRender;
  m_pEmojiRender = nullptr;
}

ANativeWindow* CVideoCapture::GetFilterSurface() {
  if (m_camState.load() != KMR_CAM_STATE_RUNNING) {
    VE_LOG(1, "[F#]camera didn't start");
    return nullptr;
  }
  if (m_filterState.load() == kModeOn) {
    VE_LOG(1, "[F#]filter is running");
    ReleaseFilterSurface();
  }
  bufLock();
  media_status_t status = AMEDIA_OK;
  if (!MakeRgbaReader(m_nPreviewWidth, m_nPreviewHeight, &m_filterListener, &m_pFilterReader, &m_pFilterWindow,
                      &status)) {
    const bool noReader = m_pFilterReader == nullptr;
    bufUnLock();
    VE_LOG_HOOK(noReader ? "[F#]new reader error: %d" : "[F#]get window error: %d", status);
    return nullptr;
  }
  m_filterState.store(kModeOn);
  ANativeWindow* window = m_pFilterWindow;
  bufUnLock();
  VE_LOG(1, "filter window %p", static_cast<void*>(window));
  return window;
}

void CVideoCapture::ReleaseFilterSurface() {
  if (m_filterState.load() == 0) {
    VE_LOG(1, "not initialized");
    return;
  }
  bufLock();
  DeleteFilterReader();
  bufUnLock();
}

void CVideoCapture::DeleteFilterReader() {
  m_filterState.store(0);
  DropReader(&m_pFilterReader, &m_pFilterWindow);
}

ANativeWindow* CVideoCapture::GetImageReader(int width, int height, int fps, int id) {
  VE_LOG(3, "GetImageReader %d %d %d %d", width, height, fps, id);
  // The sizes become buffer sizes: positive, even and bounded.
  if (width < 2 || height < 2 || width > 4096 || height > 4096 || (width & 1) || (height & 1) || fps < 0) {
    VE_LOG(1, "[F#]invalid size %d x %d, fps %d", width, height, fps);
    return nullptr;
  }
  bufLock();
  if (m_bSessionOpen) {
    // The camera reader is the output of a running camera session: handing
    // it out or replacing it would give the window two producers.
    bufUnLock();
    VE_LOG(1, "[F#]camera is running, no external source");
    return nullptr;
  }
  const bool sameSize = (m_nPreviewWidth == width && m_nPreviewHeight == height) ||
                        (m_nPreviewWidth == height && m_nPreviewHeight == width);
  if (m_pImageWindow && sameSize) {
    SetCameraResolution(width, height, fps);
    m_nCameraType = id == 0 ? 1 : 0;
    ANativeWindow* window = m_pImageWindow;
    bufUnLock();
    return window;
  }
  if (m_pImageWindow) {
    SetImageListener(nullptr);
    DeleteImageReader();
  }
  m_nCameraType = id == 0 ? 1 : 0;
  SetCameraResolution(width, height, fps);
  if (!AllocFrameBuffer()) {
    bufUnLock();
    return nullptr;
  }
  if (!CreateImageReader()) {
    bufUnLock();
    return nullptr;
  }
  SetImageListener(&m_cameraListener);
  ReopenCameraDump();
  ANativeWindow* window = m_pImageWindow;
  VE_LOG(1, "image reader window %p", static_cast<void*>(window));
  bufUnLock();
  return window;
}

void CVideoCapture::ReleaseImageReader() {
  VE_LOG(3, "release image reader %p", static_cast<void*>(m_pImageWindow));
  bufLock();
  if (!m_pImageWindow) {
    bufUnLock();
    VE_LOG(1, "NULL");
    return;
  }
  if (m_bSessionOpen) {
    // The reader belongs to a running camera, which stopCapture ends.
    bufUnLock();
    VE_LOG(1, "[F#]camera is running, reader kept");
    return;
  }
  SetImageListener(nullptr);
  DeleteImageReader();
  FreeFrameBuffer();
  DeInitCameraDump();
  bufUnLock();
}

}  // namespace android
