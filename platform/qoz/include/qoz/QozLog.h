// The engine's log lines: "function[line]" followed by the text, built in a
// 512-byte buffer and written through QOZOemDebugPrintf2.
//
//   VE_LOG(level, fmt, ...)  written only when GetDebugPriority() >= level
//   VE_LOG_HOOK(fmt, ...)    written at level 1 whatever the priority, then
//                            handed to g_CallbackFunction when one is set
//
// Levels: 1 errors and milestones, 3 entry, exit and detail, 4 per frame.
#ifndef QOZ_QOZLOG_H
#define QOZ_QOZLOG_H

#include "qoz/qoz.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { QOZ_LOG_LINE_SIZE = 512 };

void QOZLogLine(int level, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void QOZLogHooked(const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#define VE_LOG(level, ...)                                   \
  do {                                                       \
    if (GetDebugPriority() >= (level))                       \
      QOZLogLine((level), __FUNCTION__, __LINE__, __VA_ARGS__); \
  } while (0)

#define VE_LOG_HOOK(...) QOZLogHooked(__FUNCTION__, __LINE__, __VA_ARGS__)

#endif  // QOZ_QOZLOG_H
