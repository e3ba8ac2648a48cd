/*
 * Shows the local camera preview in a window. PushBuffer copies each accepted picture as NV12 into
 * one frame buffer and sets an event; the worker thread in Run wakes, draws the buffer and reports
 * the first picture to the client. The renderer, the buffers and the sizes are shared under
 * m_hMutex, while the state flags are atomics that can be tested without it. A picture is accepted
 * only after SetRawDataInfo has given its size, a window is set and Start has run; Stop frees the
 * buffer and forgets the size. A separate short-lived task can keep redrawing a copy of the last
 * picture until a new one arrives or about 3 s have passed.
 */
#include "LocalRender.h"

#include <cstring>

#include "ClientCall.h"
#include "ImageUtils.h"
#include "qoz/QozMutexGuard.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

const char kTag[] = "MediaMgr/src/LocalRender";

// Renderer set-up flags of the preview: NV12 pictures, camera producer.
constexpr uint32_t kPreviewFlags = KMR_RENDER_FLAG_NV12 | KMR_RENDER_FLAG_CAMERA;
// The temporary renderer that paints a window blank while the preview is
// stopped.
constexpr int kBlankWidth = 240;
constexpr int kBlankHeight = 320;
// Operator mode whose client wants a new window painted blank at once.
constexpr int kBlankNewWindowMode = 33;
constexpr int kEventFirstFrame = 8;
// The pause between two redraws of the saved picture, about 15 a second, so the 3000 ms limit
// allows roughly 45 of them.
constexpr uint32_t kLastFramePeriodMs = 66;
constexpr uint64_t kLastFrameLimitMs = 3000;

// NV12 takes one luma byte per pixel and half a byte of chroma: 640 x 480 gives 460800.
uint32_t PictureBytes(uint32_t width, uint32_t height) { return (width * height * 3) >> 1; }

// Allocated by StartRenderLastFrameThread and freed by the task itself. The generation tells a
// task whether the mode it was started for is still the current one.
struct LastFrameTaskArg {
    CLocalRender* self;
    uint32_t generation;
};

}  // namespace

CLocalRender::CLocalRender()
    : m_pFrameBuf(nullptr),
      m_nLastSize(0),
      m_bIsRun(false),
      m_bPause(false),
      m_bIsProcessing(false),
      m_bLastFrame(false),
      m_hWnd(nullptr),
      m_pRender(nullptr),
      m_nWidth(0),
      m_nHeight(0),
      m_hLastFrameTask(-1),
      m_nBlankColour(0),
      m_nSavedWidth(0),
      m_nSavedHeight(0),
      m_pLastFrame(nullptr),
      m_nRotation(0),
      m_nFlip(0),
      m_pfnEvent(nullptr),
      m_pEventUser(nullptr),
      m_bFirstFrame(false),
      m_nThreadCount(0),
      m_nLastFrameGeneration(0),
      m_nLiveTasks(0) {
    // Both live as long as the object, so the setters can lock before the first Start and a
    // stopped preview can be started again.
    m_hMutex = QOZCreateMutexEx(kTag, __LINE__);
    m_hEvent = QOZCreateEventEx(kTag, __LINE__);
}

CLocalRender::~CLocalRender() {
    // A "Render Last Frame" task may be drawing with the renderer and the
    // buffers freed below: end its mode and wait for it rather than delete it.
    {
        CQozMutexGuard guard(m_hMutex);
        m_bLastFrame.store(false);
        // With the number moved on, the loop returns without freeing the copy, which leaves
        // m_pLastFrame to this destructor alone.
        ++m_nLastFrameGeneration;
    }
    {
        std::unique_lock<std::mutex> lock(m_taskLock);
        // m_hMutex is released by now because the loop takes it once more before it returns;
        // waiting with it held would never end. The wait can last a redraw pause of 66 ms.
        m_taskEnded.wait(lock, [&] { return m_nLiveTasks == 0; });
    }
    if (m_hLastFrameTask != -1) QOZDeleteTask(m_hLastFrameTask);
    m_hLastFrameTask = -1;
    delete m_pRender;
    m_pRender = nullptr;
    if (m_pFrameBuf != nullptr) QOZMemFreeEx(m_pFrameBuf, kTag, __LINE__);
    m_pFrameBuf = nullptr;
    m_nLastSize = 0;
    if (m_pLastFrame != nullptr) QOZMemFreeEx(m_pLastFrame, kTag, __LINE__);
    m_pLastFrame = nullptr;
    QOZDeleteMutex(m_hMutex);
    QOZResetEvent(m_hEvent);
    QOZDeleteEvent(m_hEvent);
}

void CLocalRender::fillVideoParam(_stRenderInputParam& param) {
    memset(&param, 0, sizeof(param));
    param.flags = kPreviewFlags;
    param.rotate = m_nRotation;
    param.flip = static_cast<int32_t>(m_nFlip);
    param.win = m_hWnd.load();
    param.width = static_cast<int32_t>(m_nWidth);
    param.height = static_cast<int32_t>(m_nHeight);
}

// Fills a picture with one colour, given as 0xRRGGBB, and draws it. The sums are the integer form
// of BT.601 limited range: black gives Y 16, U 128, V 128, white gives Y 235, and 0xff0000 gives
// 81, 90, 239.
void CLocalRender::RenderBlankFrame(KMRRenderInterface* render, int colour, unsigned int width,
                                    unsigned int height) {
    if (render == nullptr) return;
    const int r = (colour >> 16) & 0xff;
    const int g = (colour >> 8) & 0xff;
    const int b = colour & 0xff;
    const uint8_t y = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
    const uint8_t u = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b) >> 8) + 128);
    const uint8_t v = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
    const uint32_t luma = width * height;
    // Only the product of width and height counts, so their order does not matter: 240 x 320 has
    // 76800 luma bytes and 115200 in all.
    const uint32_t bytes = (luma * 3) / 2;
    uint8_t* buffer = static_cast<uint8_t*>(QOZMallocEx(bytes ? bytes : 1, kTag, __FUNCTION__, __LINE__));
    if (buffer == nullptr) {
        VE_LOG(1, "[E#] pBuffer memory allocation failed");
        return;
    }
    memset(buffer, y, luma);
    // NV12 chroma: U, V pairs after the luma plane.
    for (uint32_t i = luma; i < bytes; ++i) buffer[i] = ((i - luma) & 1) == 0 ? u : v;
    render->drawFrame(buffer, bytes);
    QOZMemFreeEx(buffer, kTag, __LINE__);
}

// Stop deletes m_pRender and clears the preview size, so a stopped preview needs a renderer and a
// size of its own to paint a window. If its set-up fails, the window is left as it was.
void CLocalRender::PaintBlankWithTemporaryRenderer(void* wnd, int colour) {
    KMRRenderInterface* temp = CreateRender();
    if (temp == nullptr) return;
    _stRenderInputParam param;
    memset(&param, 0, sizeof(param));
    param.flags = kPreviewFlags;
    param.win = wnd;
    param.width = kBlankWidth;
    param.height = kBlankHeight;
    if (temp->renderInit(param) == 0) {
        RenderBlankFrame(temp, colour, kBlankHeight, kBlankWidth);
        temp->renderUninit();
    }
    delete temp;
}

// Sets the renderer up again with the current window, rotation and size; m_pRender must not be
// null. savedSize is for the last-picture mode, where the copy being drawn may have another size
// than the one SetRawDataInfo has stored since.
int CLocalRender::ReinitRenderer(const char* failText, bool savedSize) {
    _stRenderInputParam param;
    fillVideoParam(param);
    if (savedSize) {
        param.width = static_cast<int32_t>(m_nSavedWidth);
        param.height = static_cast<int32_t>(m_nSavedHeight);
    }
    // Start comes here with a renderer that was never set up, so renderUninit has to accept that.
    m_pRender->renderUninit();
    const int result = m_pRender->renderInit(param);
    // A missing window is an expected state, not a failure: SetWndHandle sets the renderer up once
    // a window arrives.
    if (result == KMR_RENDER_NO_WINDOW) {
        VE_LOG(1, "LocalRender surface is not yet assinged\n");
    } else if (result != 0) {
        VE_LOG(1, "%s", failText);
    }
    return result;
}

int CLocalRender::SetWndHandle(void* wnd, int colour, bool firstframe) {
    VE_LOG(1, "SetWndHandle (%p) firstframe(%d)\n", wnd, firstframe ? 1 : 0);
    CQozMutexGuard guard(m_hMutex);
    const bool running = m_bIsRun.load();
    // Has to come before m_hWnd is overwritten, as the window being taken away is the one to
    // blank.
    if (wnd == nullptr && m_hWnd.load() != nullptr) {
        if (running) {
            VE_LOG(1, "draw black while running");
            if (m_pRender != nullptr) RenderBlankFrame(m_pRender, colour, m_nWidth, m_nHeight);
        } else {
            VE_LOG(1, "draw black");
            // Kept for SetLocalDisplayRotation, which paints with it when a rotation ends the
            // last-picture mode.
            m_nBlankColour = colour;
            PaintBlankWithTemporaryRenderer(m_hWnd.load(), colour);
        }
    }
    m_hWnd.store(wnd);
    if (wnd != nullptr && !running && getOperatorMode() == kBlankNewWindowMode) {
        VE_LOG(1, "draw black");
        PaintBlankWithTemporaryRenderer(wnd, colour);
    }
    // While stopped, storing the handle is enough; Start passes it to the renderer.
    if (!running) {
        VE_LOG(1, "not running.. ");
        return 0;
    }
    if (m_pRender == nullptr) {
        VE_LOG(1, "Render is not yet created");
        return 0;
    }
    // The renderer object is kept, so the next window needs only a new set-up. Until then
    // PushBuffer refuses pictures.
    if (wnd == nullptr) {
        m_pRender->renderUninit();
        return 0;
    }
    m_bFirstFrame.store(firstframe);
    // A failed set-up is only logged; the caller gets 0 either way.
    ReinitRenderer("[F#]render init fail\n", m_bLastFrame.load());
    return 0;
}

int CLocalRender::SetRawDataInfo(unsigned int width, unsigned int height) {
    VE_LOG(1, "width %d, height %d\n", width, height);
    CQozMutexGuard guard(m_hMutex);
    // Only the pixel count matters for the buffer: going from 640 x 480 to 480 x 640 needs the
    // same 460800 bytes and keeps it.
    if (width * height != m_nWidth * m_nHeight || m_pFrameBuf == nullptr) {
        if (m_pFrameBuf != nullptr) QOZMemFreeEx(m_pFrameBuf, kTag, __LINE__);
        m_pFrameBuf = nullptr;
        const uint32_t bytes = PictureBytes(width, height);
        // Without a buffer every picture is refused until the next size.
        if (bytes != 0) m_pFrameBuf = static_cast<uint8_t*>(QOZMallocEx(bytes, kTag, __FUNCTION__, __LINE__));
        if (bytes != 0 && m_pFrameBuf == nullptr) VE_LOG(1, "[F#]no preview buffer for %ux%u", width, height);
    }
    m_nWidth = width;
    m_nHeight = height;
    return 0;
}

int CLocalRender::SetLocalDisplayRotation(unsigned int rotation, unsigned int flip) {
    VE_LOG(1, "rotation=%d flip=%d\n", rotation, flip);
    CQozMutexGuard guard(m_hMutex);
    if (rotation == m_nRotation) {
        VE_LOG(1, "same rotation");
        return 0;
    }
    m_nRotation = rotation;
    m_nFlip = flip;
    // The new values are stored already, and the next Start hands them to the renderer.
    if (m_pRender == nullptr) {
        VE_LOG(1, "Render is not yet init");
        return 0;
    }
    if (!m_bIsRun.load()) return 0;
    if (ReinitRenderer("[F#]render init fail\n") == 0 && m_bLastFrame.load()) {
        // The renderer now has the preview's size and no longer that of the saved copy, so the
        // redraw task must stop. It sees the cleared flag under m_hMutex before its next draw.
        m_bLastFrame.store(false);
        RenderBlankFrame(m_pRender, m_nBlankColour, m_nWidth, m_nHeight);
    }
    return 0;
}

int CLocalRender::Start() {
    VE_LOG(1, "LocalRender Run is (%d)\n", m_bIsRun.load() ? 1 : 0);
    {
        CQozMutexGuard guard(m_hMutex);
        if (!m_bIsRun.load()) {
            if (m_pRender == nullptr) m_pRender = CreateRender();
            if (m_pRender == nullptr) {
                VE_LOG(1, "[F#]create Render fail \n");
                return 1;
            }
            // The result is ignored on purpose of the flow: without a window yet, the preview
            // still starts and waits for one.
            ReinitRenderer("[F#]LocalRender init fail\n");
            // Zero keeps Run from drawing a buffer not yet filled in this run, and makes the first
            // pushed picture set the renderer up again.
            m_nLastSize = 0;
            m_bIsProcessing.store(false);
            // This flag and the thread count must be set before the thread exists, since Run tests
            // both on entry and would return at once.
            m_bIsRun.store(true);
            QOZResetEvent(m_hEvent);
            const int before = m_nThreadCount.fetch_add(1);
            if (before == 0) {
                StartThread("LocalRender Thread");
                // StartThread returns nothing, so this is how a failure shows. It also fails while
                // the body of an earlier start, left behind by a timed-out Stop, still runs.
                if (!IsRunning()) {
                    // Nothing would ever be drawn.
                    VE_LOG(1, "[F#]LocalRender thread not started\n");
                    m_nThreadCount.fetch_sub(1);
                    m_bIsRun.store(false);
                    return 1;
                }
            }
        }
    }
    // A Start on a running preview changes nothing but this, so the next drawn picture is reported
    // again.
    m_bFirstFrame.store(true);
    VE_LOG(1, "LocalRender Exit\n");
    return 0;
}

void CLocalRender::Resume() {
    CQozMutexGuard guard(m_hMutex);
    VE_LOG(1, "LocalRender is Resume\n");
    m_bPause.store(false);
}

int CLocalRender::Stop() {
    VE_LOG(1, "LocalRender Run is (%d)\n", m_bIsRun.load() ? 1 : 0);
    // Locked by hand rather than by a guard, because the mutex must be let go in the middle for
    // the wait.
    QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, kTag, __LINE__);
    if (!m_bIsRun.load()) {
        VE_LOG(1, "LocalRender is already stopped\n");
    } else {
        m_bIsRun.store(false);
        if (m_nThreadCount.load() > 0) m_nThreadCount.fetch_sub(1);
        if (m_nThreadCount.load() == 0) {
            // The count is already 0 when the event wakes the thread, so Run leaves its loop
            // without drawing. The mutex is released next because a draw in progress needs it to
            // finish.
            QOZSetEvent(m_hEvent);
            QOZUnlockMutexEx(m_hMutex, kTag, __LINE__);
            VE_LOG(1, "LocalRender WaitThreadUntilEnd 500ms start\n");
            WaitThreadUntilEnd(500);
            VE_LOG(1, "LocalRender WaitThreadUntilEnd end\n");
            QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, kTag, __LINE__);
            m_bIsProcessing.store(false);
            // After a timed-out wait the thread may still be inside Run. It tests the buffer and
            // the renderer under m_hMutex before using them, so they are freed and cleared only
            // with the mutex held.
            if (m_pFrameBuf != nullptr) {
                QOZMemFreeEx(m_pFrameBuf, kTag, __LINE__);
                m_pFrameBuf = nullptr;
                m_nLastSize = 0;
                // With the size at 0 PushBuffer refuses every picture, so SetRawDataInfo has to be
                // called again before the next run shows anything.
                m_nWidth = 0;
                m_nHeight = 0;
            }
        }
        if (m_pRender != nullptr) {
            m_pRender->renderUninit();
            delete m_pRender;
            m_pRender = nullptr;
        }
        VE_LOG(1, "Stop render thread 3\n");
    }
    m_bPause.store(false);
    QOZUnlockMutexEx(m_hMutex, kTag, __LINE__);
    VE_LOG(1, "Exit\n");
    return 0;
}

int CLocalRender::ChangeResolution() {
    VE_LOG(1, "LocalRender is (%d)\n", m_bIsRun.load() ? 1 : 0);
    if (m_bIsRun.load()) {
        // Keeps the thread from drawing while the renderer is set up again. The old value is put
        // back afterwards, so a preview that was paused stays paused.
        const bool wasPaused = m_bPause.exchange(true);
        if (m_pRender == nullptr) {
            VE_LOG(1, "[F#]LocalRender is null\n");
        } else {
            ReinitRenderer("[F#]LocalRender init fail\n");
        }
        m_bPause.store(wasPaused);
    }
    // The first picture after a change of size is reported to the client again.
    m_bFirstFrame.store(true);
    VE_LOG(1, "LocalRender Exit\n");
    return 0;
}

void CLocalRender::PushBuffer(const unsigned char* data, unsigned int size, unsigned int /*timestamp*/,
                              _eRawDataType type) {
    // A draw holds the mutex: a picture that comes while the thread is busy
    // is dropped at once, so the delivery thread never waits for the display.
    if (m_bIsProcessing.load()) {
        VE_LOG(1, "LocalRender is skipped. m_bIsProcessing=%d m_bIsRun=%d m_hWnd=%p\n", 1,
               m_bIsRun.load() ? 1 : 0, m_hWnd.load());
        return;
    }
    CQozMutexGuard guard(m_hMutex);
    // Tested again under the mutex, because Stop or SetWndHandle may have run while this thread
    // waited for it.
    if (m_bIsProcessing.load() || !m_bIsRun.load() || m_hWnd.load() == nullptr) {
        VE_LOG(1, "LocalRender is skipped. m_bIsProcessing=%d m_bIsRun=%d m_hWnd=%p\n",
               m_bIsProcessing.load() ? 1 : 0, m_bIsRun.load() ? 1 : 0, m_hWnd.load());
        return;
    }
    // A new picture ends the last-picture mode, even one that the size check below refuses.
    m_bLastFrame.store(false);
    const uint32_t expected = PictureBytes(m_nWidth, m_nHeight);
    // The size must match exactly: at 640 x 480 anything but 460800 bytes is dropped, so the copy
    // can neither overrun the buffer nor leave part of it old.
    if (size != expected || data == nullptr || m_pFrameBuf == nullptr || expected == 0) {
        VE_LOG(1, "LocalRender: size mismatch %d %d %d\n", size, m_nWidth, m_nHeight);
        return;
    }
    // True for the first picture after Start and whenever the byte count changes, for example from
    // 460800 to 115200.
    if (size != m_nLastSize) {
        ChangeResolution();
        m_nLastSize = size;
        VE_LOG(1, "Allocate New Buffer Width %d Height %d\n", m_nWidth, m_nHeight);
    }
    // The renderer is set up for NV12, and NV21 has its chroma pairs the other way round. Other
    // types are copied unchanged and so must be NV12 already.
    if (type == KMR_RAW_NV21) {
        ConvertNV21toNV12(data, m_pFrameBuf, static_cast<int>(m_nWidth), static_cast<int>(m_nHeight));
    } else {
        memcpy(m_pFrameBuf, data, expected);
    }
    if (m_hEvent == -1) {
        VE_LOG(3, "skip invalid event\n");
    } else {
        QOZSetEvent(m_hEvent);
    }
}

bool CLocalRender::TakeFirstFrame() {
    // A callback is only called when one was given, whatever the user data.
    if (m_pEventUser.load() == nullptr || m_pfnEvent.load() == nullptr) return false;
    // The exchange lets only one of the two drawing threads report a picture. Without a callback
    // the flag stays set, so one registered later still gets its report.
    return m_bFirstFrame.exchange(false);
}

// Both callers have released m_hMutex by now, so client code does not run under this object's
// lock. The pointers are loaded again because they may have been cleared since TakeFirstFrame.
void CLocalRender::ReportFirstFrame(const char* text) {
    EngineEventCallback callback = m_pfnEvent.load();
    void* user = m_pEventUser.load();
    if (user == nullptr || callback == nullptr) return;
    CClientCallScope clientCall;
    callback(user, kEventFirstFrame, -1, -1, -1);
    VE_LOG(1, "%s", text);
}

void CLocalRender::Run() {
    VE_LOG(1, "LocalRender Entry \n");
    while (m_bIsRun.load() && m_nThreadCount.load() != 0) {
        // PushBuffer sets this event for a picture and Stop sets it to end the thread; the count
        // tested next tells the two apart.
        QOZWaitEventTimeoutEx(m_hEvent, QOZ_WAIT_FOREVER, kTag, __LINE__);
        if (m_nThreadCount.load() == 0) {
            VE_LOG(1, "LocalRender thread break\n");
            m_bIsProcessing.store(false);
            QOZResetEvent(m_hEvent);
            break;
        }
        // Pictures pushed from now on are dropped until this one is drawn.
        m_bIsProcessing.store(true);
        bool firstFrame = false;
        {
            CQozMutexGuard guard(m_hMutex);
            if (!m_bPause.load() && m_hWnd.load() != nullptr && m_pFrameBuf != nullptr) {
                // m_nLastSize is 0 until a picture has been copied in this run.
                if (m_pRender != nullptr && m_nLastSize != 0) {
                    firstFrame = TakeFirstFrame();
                    m_pRender->drawFrame(m_pFrameBuf, PictureBytes(m_nWidth, m_nHeight));
                }
            } else {
                VE_LOG(3, "LocalRender PAUSE\n");
            }
        }
        if (firstFrame) ReportFirstFrame("[E#] FIFR : Start Near End View");
        m_bIsProcessing.store(false);
        QOZResetEvent(m_hEvent);
    }
    VE_LOG(1, "Exit LocalRenderThread .\n");
}

int CLocalRender::StartRenderLastFrameThread() {
    VE_LOG(3, "Entry");
    CQozMutexGuard guard(m_hMutex);
    // The mode needs a picture that was really drawn from: without a buffer or a copied picture
    // there is nothing to repeat.
    if (m_pFrameBuf == nullptr || m_nLastSize == 0) {
        VE_LOG(3, "Return fail. pBuffer =%p, size = %d", static_cast<void*>(m_pFrameBuf), m_nLastSize);
        return 1;
    }
    if (m_bLastFrame.load()) {
        VE_LOG(3, "Return fail. Thread already running");
        return 1;
    }
    const uint32_t bytes = PictureBytes(m_nWidth, m_nHeight);
    // A copy can be left from a mode that PushBuffer ended while its task slept. That task uses
    // the copy only under m_hMutex and with its own generation, so it can be replaced here.
    if (m_pLastFrame != nullptr) QOZMemFreeEx(m_pLastFrame, kTag, __LINE__);
    m_pLastFrame = static_cast<uint8_t*>(QOZMallocEx(bytes, kTag, __FUNCTION__, __LINE__));
    if (m_pLastFrame == nullptr) {
        VE_LOG(1, "[F#]no memory for the last picture");
        return 1;
    }
    m_nSavedWidth = m_nWidth;
    m_nSavedHeight = m_nHeight;
    // The task gets its own copy, since SetRawDataInfo or Stop may free the frame buffer while the
    // mode lasts.
    memcpy(m_pLastFrame, m_pFrameBuf, bytes);
    // The handle of an earlier task that has ended (or is about to) is
    // released here; that task no longer belongs to any mode.
    if (m_hLastFrameTask != -1) QOZDeleteTask(m_hLastFrameTask);
    m_hLastFrameTask = -1;
    // An older task may still be asleep when the flag goes up again. Without a new number it would
    // carry on beside the new task and free the new copy.
    const uint32_t generation = ++m_nLastFrameGeneration;
    m_bLastFrame.store(true);
    {
        std::lock_guard<std::mutex> lock(m_taskLock);
        // Counted before the task exists, so the destructor cannot miss one that is just starting.
        ++m_nLiveTasks;
    }
    LastFrameTaskArg* arg = new LastFrameTaskArg{this, generation};
    m_hLastFrameTask = QOZCreateTaskEx("Render Last Frame", &CLocalRender::RenderLastFrameTask, arg, 0, 0, 128,
                                       1, kTag, __LINE__);
    if (m_hLastFrameTask == 0 || m_hLastFrameTask == -1) {
        VE_LOG(1, "[F#]Fail to Create Thread : Render Last Frame\n");
        // No task took the argument over, so it is freed here, and the flag, the copy and the
        // count are put back as well.
        delete arg;
        m_hLastFrameTask = -1;
        m_bLastFrame.store(false);
        QOZMemFreeEx(m_pLastFrame, kTag, __LINE__);
        m_pLastFrame = nullptr;
        std::lock_guard<std::mutex> lock(m_taskLock);
        --m_nLiveTasks;
        m_taskEnded.notify_all();
        return 1;
    }
    VE_LOG(3, "Exit");
    return 0;
}

int CLocalRender::RenderLastFrameTask(void* self) {
    LastFrameTaskArg* arg = static_cast<LastFrameTaskArg*>(self);
    CLocalRender* render = arg->self;
    const uint32_t generation = arg->generation;
    delete arg;
    render->RenderLastFrameLoop(generation);
    // The count falls and the notice goes out under the lock, so the waiting destructor cannot
    // continue until this task has let go of the object.
    std::lock_guard<std::mutex> lock(render->m_taskLock);
    --render->m_nLiveTasks;
    render->m_taskEnded.notify_all();
    return 0;
}

void CLocalRender::RenderLastFrameLoop(uint32_t generation) {
    const uint64_t start = QOZGetTickCount();
    while (m_bLastFrame.load() && QOZGetTickCount() - start <= kLastFrameLimitMs) {
        bool firstFrame = false;
        {
            CQozMutexGuard guard(m_hMutex);
            // PushBuffer may have ended the mode, or a newer one may have begun, while this task
            // slept or waited for the mutex.
            if (!m_bLastFrame.load() || generation != m_nLastFrameGeneration) break;
            // After Stop there is no renderer; the loop then draws nothing and waits out its time.
            if (m_pRender != nullptr && m_pLastFrame != nullptr) {
                firstFrame = TakeFirstFrame();
                m_pRender->drawFrame(m_pLastFrame, PictureBytes(m_nSavedWidth, m_nSavedHeight));
            }
        }
        if (firstFrame) ReportFirstFrame("[E#] FIFR : Start Near End View for Old Frame sent");
        // Slept without the mutex, so new pictures and the setters are not held up.
        QOZSleep(kLastFramePeriodMs);
    }
    CQozMutexGuard guard(m_hMutex);
    // A newer mode owns the flag and the copy.
    if (generation != m_nLastFrameGeneration) return;
    // When the time limit ends the loop the flag is still set; clearing it lets
    // StartRenderLastFrameThread accept a new request.
    m_bLastFrame.store(false);
    if (m_pLastFrame != nullptr) QOZMemFreeEx(m_pLastFrame, kTag, __LINE__);
    m_pLastFrame = nullptr;
}

void CLocalRender::SetEventCallback(EngineEventCallback cb, void* user) {
    // Stored before the user data, so at the first registration a thread that sees the user data
    // also finds the callback. A null in either one turns the report off.
    m_pfnEvent.store(cb);
    m_pEventUser.store(user);
}
