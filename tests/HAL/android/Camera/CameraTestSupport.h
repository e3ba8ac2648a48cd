// Shared by the camera wrapper tests: the log lines written, a capture object
// stand-in that records what the callbacks report, and an image sink.
#ifndef TESTS_HAL_ANDROID_CAMERA_CAMERATESTSUPPORT_H
#define TESTS_HAL_ANDROID_CAMERA_CAMERATESTSUPPORT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KMRCameraStatusListener.h"
#include "camera/CameraTesting.h"
#include "properties/PropertiesTesting.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace camtest {

// Gathers what the code under test emits on any thread so that a test can check it from its own.
// Log lines arrive through two process-wide callbacks and are kept in separate lists, while
// statuses and stops arrive through the listener interface and wake the bounded waits. Each
// recorder guards its data with its own mutex and hands out copies. The fixture ties this to the
// platform: callbacks are installed last in set-up and removed before the platform goes down.
class LogCapture {
 public:
  // One shared instance, since the callbacks receive only the line and have no argument that could
  // carry an object.
  static LogCapture& Get() {
    static LogCapture capture;
    return capture;
  }
  void Install() {
    Clear();
    QOZSetEngineCallBack(&LogCapture::OnLine);
    g_CallbackFunction.store(&LogCapture::OnHook);
  }
  void Remove() {
    QOZSetEngineCallBack(nullptr);
    g_CallbackFunction.store(nullptr);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
    m_hooked.clear();
  }
  // Matches any part of a line, so a text without its prefix is found too. The flag picks the list
  // to search; the two are never searched together.
  bool Has(const std::string& text, bool hooked = false) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& line : hooked ? m_hooked : m_lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void OnLine(char* line) {
    std::lock_guard<std::mutex> lock(Get().m_mutex);
    Get().m_lines.emplace_back(line);
  }
  static void OnHook(char* line) {
    std::lock_guard<std::mutex> lock(Get().m_mutex);
    Get().m_hooked.emplace_back(line);
  }
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
  std::vector<std::string> m_hooked;
};

// Records the statuses reported and the stops asked for, with their thread.
class StatusRecorder : public KMRCameraStatusListener {
 public:
  void notifyDeviceStatus(int status) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statuses.push_back(status);
    m_status = status;
    if (std::this_thread::get_id() == m_testThread) m_onTestThread = true;
    m_cv.notify_all();
  }
  int stopCapture() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stops;
    if (std::this_thread::get_id() == m_testThread) m_onTestThread = true;
    m_cv.notify_all();
    return 0;
  }
  // Looks at the latest status only: one that is replaced before the waiter wakes is missed. Stops
  // are counted instead, so WaitStops cannot miss one. Both give false after 20 seconds.
  bool WaitStatus(int status) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_status == status; });
  }
  bool WaitStops(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_stops >= n; });
  }
  std::vector<int> Statuses() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statuses;
  }
  int Status() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
  }
  int Stops() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stops;
  }
  bool OnTestThread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_onTestThread;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<int> m_statuses;
  int m_status = -1;
  int m_stops = 0;
  bool m_onTestThread = false;
  // Taken at construction, so the recorder has to be created on the test's own thread for
  // OnTestThread to mean anything.
  std::thread::id m_testThread = std::this_thread::get_id();
};

// Platform up, debug lines on, a fresh synthetic camera and property store,
// and the log lines captured.
class CameraFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    QOZInitialize(1024);
    QOZSetDebugLevel(4);
    camera_testing::Reset();
    properties_testing::ClearAll();
    LogCapture::Get().Install();
  }
  void TearDown() override {
    // A test that ends early on a failed assertion may leave the virtual clock on, which would
    // carry over into the next test.
    if (QOZVirtualClockIsEnabled()) QOZVirtualClockDisable();
    LogCapture::Get().Remove();
    properties_testing::ClearAll();
    camera_testing::Reset();
    QOZFinalize();
  }
  static bool Logged(const char* text, bool hooked = false) { return LogCapture::Get().Has(text, hooked); }
};

}  // namespace camtest

#endif  // TESTS_HAL_ANDROID_CAMERA_CAMERATESTSUPPORT_H
