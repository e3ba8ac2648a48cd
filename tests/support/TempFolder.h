// A private folder under /tmp for the files of one test: made with mkdtemp
// (mode 0700), removed with everything in it when the test passed, kept for
// a look when it failed.
#ifndef VE_TESTS_SUPPORT_TEMPFOLDER_H
#define VE_TESTS_SUPPORT_TEMPFOLDER_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vetest {

class TempFolder {
public:
    // prefix: e.g. "ve-call-test"; Path() is empty when no folder could be made.
    explicit TempFolder(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(&pattern[0])) m_Path = pattern;
    }
    ~TempFolder() {
        if (!m_Path.empty() && !::testing::Test::HasFailure()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_Path, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return m_Path; }
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

private:
    std::string m_Path;
};

}  // namespace vetest

#endif  // VE_TESTS_SUPPORT_TEMPFOLDER_H
