// The local preview: draws the pictures of the active video source into the
// client's preview window. One frame buffer, no queue: a pushed picture is
// copied in (NV21 turned to NV12) and wakes the "LocalRender Thread", which
// draws it; pictures that arrive while it is still busy are dropped. The
// first picture drawn after a start, a size change or a new window is
// reported once as event 8. Without a window the preview paints the old one
// with a blank picture; while the camera restarts, the "Render Last Frame"
// task redraws a copy of the last picture every 66 ms for at most 3 s.
#ifndef MEDIAMGR_LOCALRENDER_H
#define MEDIAMGR_LOCALRENDER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "BaseThread.h"
#include "KMRRenderInterface.h"
#include "KMRTypes.h"
#include "qoz/qoz.h"

class CLocalRender : public CBaseThread {
public:
    CLocalRender();
    ~CLocalRender() override;

    int SetWndHandle(void* wnd, int colour, bool firstframe);
    void RenderBlankFrame(KMRRenderInterface* render, int colour, unsigned int width, unsigned int height);
    int SetRawDataInfo(unsigned int width, unsigned int height);
    int SetLocalDisplayRotation(unsigned int rotation, unsigned int flip);
    void fillVideoParam(_stRenderInputParam& param);
    int Start();
    void Resume();
    int Stop();
    // Re-initialises the renderer for the current size; the caller holds
    // the preview mutex.
    int ChangeResolution();
    void PushBuffer(const unsigned char* data, unsigned int size, unsigned int timestamp, _eRawDataType type);
    int StartRenderLastFrameThread();
    static int RenderLastFrameTask(void* self);
    void SetEventCallback(EngineEventCallback cb, void* user);

    void AddRendThreadRefCount() { m_nThreadCount.fetch_add(1); }
    int GetRendThreadRefCount() { return m_nThreadCount.load(); }
    void SubRendThreadRefCount() { m_nThreadCount.fetch_sub(1); }

protected:
    void Run() override;

private:
    friend class CLocalRenderTestPeer;
    CLocalRender(const CLocalRender&) = delete;
    CLocalRender& operator=(const CLocalRender&) = delete;

    // renderUninit and renderInit with the set-up record (at the held
    // picture's size when savedSize is set); logs the result. failText is
    // the line for a failure other than "no window".
    int ReinitRenderer(const char* failText, bool savedSize = false);
    void PaintBlankWithTemporaryRenderer(void* wnd, int colour);
    // Whether event 8 is due with the picture about to be drawn (and no
    // longer due after it); the caller holds the mutex.
    bool TakeFirstFrame();
    // Raises event 8 with no lock held, so that the client's handler may
    // call back into the preview.
    void ReportFirstFrame(const char* text);
    // The body of one "Render Last Frame" task of the given mode.
    void RenderLastFrameLoop(uint32_t generation);

    uint8_t* m_pFrameBuf;            // latest accepted picture, NV12
    uint32_t m_nLastSize;            // bytes of the last accepted picture; 0: none since Start
    std::atomic<bool> m_bIsRun;
    std::atomic<bool> m_bPause;      // while ChangeResolution re-initialises the renderer
    std::atomic<bool> m_bIsProcessing;
    std::atomic<bool> m_bLastFrame;  // the held last picture is on screen
    std::atomic<void*> m_hWnd;
    KMRRenderInterface* m_pRender;   // owned
    uint32_t m_nWidth;
    uint32_t m_nHeight;
    QOZHANDLE m_hEvent;
    QOZHANDLE m_hMutex;              // guards every field but the callback and the thread count
    QOZHANDLE m_hLastFrameTask;
    int m_nBlankColour;              // 0x00RRGGBB
    uint32_t m_nSavedWidth;
    uint32_t m_nSavedHeight;
    uint8_t* m_pLastFrame;           // the held last picture
    uint32_t m_nRotation;            // degrees
    uint32_t m_nFlip;                // 0 none, 1 vertical, 2 horizontal, 3 both
    std::atomic<EngineEventCallback> m_pfnEvent;
    std::atomic<void*> m_pEventUser;
    std::atomic<bool> m_bFirstFrame;
    std::atomic<int> m_nThreadCount;

    // Each last-frame mode has its own number, so that a task of an earlier
    // mode that wakes late neither draws beside the new one nor ends it.
    uint32_t m_nLastFrameGeneration;
    // Tasks that have not finished; the destructor waits for them.
    std::mutex m_taskLock;
    std::condition_variable m_taskEnded;
    int m_nLiveTasks;
};

#endif  // MEDIAMGR_LOCALRENDER_H
