// The raw-file source: the "File_Read" task reads NV21 frames of the input
// size from a file without header, in a loop, and hands each to the
// control manager for the preview and the senders at the input frame rate.
#include <cstdio>
#include <cstring>

#include "ControlManager.h"
#include "qoz/QozLog.h"

int CControlManager::FileReadTask(void* controlManager) {
    CControlManager* self = static_cast<CControlManager*>(controlManager);
    // Set as the task's last act on every way out: the stopper waits for it
    // and may free the event right after.
    const QOZHANDLE endEvent = self->m_hFileEndEvent;
    const _stFileReadParam& source = self->m_FileRead;

    FILE* file = QOZFileOpen(source.path, "rb");
    if (file == nullptr) {
        VE_LOG(1, "[F#]Can't open the file(%s).\n", source.path);
        QOZSetEvent(endEvent);
        return 0;
    }
    VE_LOG(3, "open the file(%s).\n", source.path);
    const QOZHANDLE mutex = QOZCreateMutexEx(__FILE__, __LINE__);
    if (mutex == 0 || mutex == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#]Can't create mutex.\n");
        std::fclose(file);
        QOZSetEvent(endEvent);
        return 0;
    }

    const uint32_t width = static_cast<uint32_t>(source.width);
    const uint32_t height = static_cast<uint32_t>(source.height);
    const size_t frameSize = static_cast<size_t>(width) * height * 3 / 2;
    const int sleepMs = ReplaceImageControl::CalculateSleepTime(source.fps);

    uint8_t* buffer = static_cast<uint8_t*>(QOZMallocEx(frameSize, __FILE__, __FUNCTION__, __LINE__));
    if (buffer == nullptr) {
        VE_LOG(1, "[F#]Can't create buffer.\n");
        QOZDeleteMutex(mutex);
        std::fclose(file);
        QOZSetEvent(endEvent);
        return 0;
    }
    // A file shorter than one frame leaves part of the frame unread; it then
    // carries zeros, never old heap bytes.
    std::memset(buffer, 0, frameSize);

    _stCaptureFrame frame{};
    frame.size = static_cast<uint32_t>(frameSize);
    frame.width = width;
    frame.height = height;
    frame.pData = buffer;
    frame.type = KMR_RAW_NV21;
    frame.orientation = 0;

    while (self->m_bFileTaskRunning.load()) {
        QOZTimeVal now{};
        QOZGetTimeOfDay(&now);
        QOZLockMutexTimeoutEx(mutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
        if (std::fread(buffer, 1, frameSize, file) < frameSize) {
            std::fseek(file, 0, SEEK_SET);
            const size_t got = std::fread(buffer, 1, frameSize, file);
            (void)got;
        }
        frame.timestamp = static_cast<int64_t>(now.tv_sec * 1000 + now.tv_usec / 1000);
        QOZUnlockMutexEx(mutex, __FILE__, __LINE__);
        static_cast<KMRCaptureListener*>(self)->CallBackCapture(&frame, 1, 1);
        QOZSleep(static_cast<uint32_t>(sleepMs));
    }

    QOZMemFreeEx(buffer, __FILE__, __LINE__);
    QOZDeleteMutex(mutex);
    std::fclose(file);
    QOZSetEvent(endEvent);
    return 0;
}
