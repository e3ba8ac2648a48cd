// Helpers of the image and JPEG tests: log capture, a private temporary
// directory, picture comparison.
#ifndef TESTS_HAL_IMAGE_TESTSUPPORT_H
#define TESTS_HAL_IMAGE_TESTSUPPORT_H

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "qoz/qoz.h"

namespace hal_image_test {

// Collects every engine log line written while it lives (debug level 4),
// or only the lines handed to the client's global log hook.
class LogCapture {
 public:
  enum Road { kEngineSink, kClientHook };
  explicit LogCapture(Road road = kEngineSink) : m_road(road) {
    Lines().clear();
    if (road == kClientHook) {
      g_CallbackFunction.store(Sink);
      return;
    }
    QOZSetDebugLevel(4);
    QOZSetEngineCallBack(Sink);
  }
  ~LogCapture() {
    if (m_road == kClientHook) {
      g_CallbackFunction.store(nullptr);
      return;
    }
    QOZSetEngineCallBack(nullptr);
    QOZSetDebugLevel(2);
  }
  bool Has(const std::string& text) const {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const std::string& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Sink(char* line) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(line);
  }
  const Road m_road;
};

// A directory of its own under the system's temporary directory, removed
// with everything in it.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hal_image_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) m_path = buf.data();
  }
  ~TempDir() {
    if (m_path.empty()) return;
    if (DIR* d = opendir(m_path.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") unlink((m_path + "/" + name).c_str());
      }
      closedir(d);
    }
    rmdir(m_path.c_str());
  }
  const std::string& path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

inline double Psnr(const unsigned char* a, const unsigned char* b, size_t bytes) {
  double se = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * static_cast<double>(bytes) / se);
}

inline int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace hal_image_test

#endif  // TESTS_HAL_IMAGE_TESTSUPPORT_H
