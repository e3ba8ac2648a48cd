// Log output: the debug priority, the engine log sink and the global hook.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qoz/QozLog.h"
#include "qoz/qoz.h"

// Builds log lines in fixed stack buffers and passes them to stderr, if the environment asks for
// it, and to an optional engine sink. Hooked lines go the same way at level 1 and then to this
// second callback. The priority is only stored and reported here; the output functions do not
// check it, so filtering is up to the caller.
std::atomic<QOZLogSink> g_CallbackFunction{nullptr};

namespace {

std::atomic<int> g_debugPriority{2};
std::atomic<QOZLogSink> g_engineSink{nullptr};

bool MirrorToStderr() {
  // Evaluated once, at the first line written; later changes to the variable have no effect.
  // Unset, empty and "0" mean off.
  static const bool on = [] {
    const char* v = std::getenv("VE_LOG_STDERR");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return on;
}

// "function[line]" and the formatted text, cut to fit the line buffer.
void FormatLine(char (&buffer)[QOZ_LOG_LINE_SIZE], const char* function, int line,
                const char* format, va_list args) {
  int n = std::snprintf(buffer, sizeof buffer, "%s[%d]", function ? function : "", line);
  if (n < 0) {
    buffer[0] = '\0';
    return;
  }
  // snprintf returns the length it wanted, so a prefix that was cut leaves no room and the text is
  // dropped. For "Run[42]" n is 7 and the text starts at offset 7, over the terminator.
  if (static_cast<size_t>(n) < sizeof buffer) {
    std::vsnprintf(buffer + n, sizeof buffer - n, format, args);
  }
}

}  // namespace

extern "C" {

int GetDebugPriority(void) { return g_debugPriority.load(std::memory_order_relaxed); }

void QOZSetDebugLevel(int level) {
  if (level < 0) level = 0;
  if (level > 4) level = 4;
  g_debugPriority.store(level);
}

void QOZOemDebugPrintf2(int level, const char* text) {
  if (!text) return;
  char line[QOZ_LOG_LINE_SIZE];
  std::snprintf(line, sizeof line, "%s", text);
  if (MirrorToStderr()) {
    size_t len = std::strlen(line);
    std::fprintf(stderr, "<%d> %s%s", level, line, (len && line[len - 1] == '\n') ? "" : "\n");
  }
  // Loaded once into a local, so a sink cleared by another thread between test and call cannot
  // lead to a null call. The sink gets this function's copy, so edits it makes do not reach the
  // caller's text.
  if (QOZLogSink sink = g_engineSink.load()) sink(line);
}

void QOZSetEngineCallBack(QOZLogSink sink) { g_engineSink.store(sink); }

void QOZLogLine(int level, const char* function, int line, const char* format, ...) {
  char buffer[QOZ_LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  FormatLine(buffer, function, line, format, args);
  va_end(args);
  QOZOemDebugPrintf2(level, buffer);
}

void QOZLogHooked(const char* function, int line, const char* format, ...) {
  char buffer[QOZ_LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  FormatLine(buffer, function, line, format, args);
  va_end(args);
  QOZOemDebugPrintf2(1, buffer);
  if (QOZLogSink hook = g_CallbackFunction.load()) hook(buffer);
}

}  // extern "C"
