// The property store, the feature flags read from it and the recorder of
// frequency-management requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "android/String16.h"
#include "dvfs/DvfsTesting.h"
#include "dvfs/NativeNvxDvfsManager.h"
#include "feature/NvlNativeFeature.h"
#include "properties/PropertiesTesting.h"
#include "properties/properties.h"

namespace {

// The store is shared by the whole process, so it is emptied before and after each test.
// PropertiesFile at the end stays off this fixture, because SetUp would touch the store before its
// first read.
class Properties : public ::testing::Test {
protected:
    void SetUp() override { properties_testing::ClearAll(); }
    void TearDown() override { properties_testing::ClearAll(); }
};

std::string Get(const char* key, const char* def = nullptr, int* length = nullptr) {
    char value[PROPERTY_VALUE_MAX];
    // Leaves the buffer full and without a terminator, so a property_get that writes nothing, or
    // forgets the final zero, cannot pass for an empty value.
    memset(value, 'x', sizeof(value));
    int n = property_get(key, value, def);
    if (length) *length = n;
    return value;
}

TEST_F(Properties, GetReturnsValueDefaultOrEmpty) {
    struct Row {
        const char* stored;  // null: unset
        const char* def;
        const char* expect;
    } rows[] = {
        {"qcom", nullptr, "qcom"},
        {"qcom", "other", "qcom"},
        {nullptr, "0x4f4c", "0x4f4c"},
        {nullptr, nullptr, ""},
        {"", "fallback", "fallback"},  // an empty property reads as unset
        {"", nullptr, ""},
    };
    for (const Row& row : rows) {
        // The fixture clears only once per test, and all rows use the same key.
        properties_testing::ClearAll();
        if (row.stored) {
            ASSERT_EQ(property_set("k", row.stored), 0);
        }
        int length = -1;
        EXPECT_EQ(Get("k", row.def, &length), row.expect) << (row.stored ? row.stored : "(unset)");
        // The length is that of the text delivered, default included: an unset key with default
        // 0x4f4c returns 6, not 0.
        EXPECT_EQ(length, static_cast<int>(strlen(row.expect)));
    }
}

TEST_F(Properties, ValuesAreBoundedByTheBuffer) {
    // PROPERTY_VALUE_MAX counts the terminating zero, so the longest value that can be stored is
    // one character shorter.
    std::string longest(PROPERTY_VALUE_MAX - 1, 'a');
    EXPECT_EQ(property_set("k", longest.c_str()), 0);
    int length = 0;
    EXPECT_EQ(Get("k", nullptr, &length), longest);
    EXPECT_EQ(length, PROPERTY_VALUE_MAX - 1);

    std::string tooLong(PROPERTY_VALUE_MAX, 'b');
    // A value that is too long is refused whole, while a default that is too long, below, is cut
    // to fit.
    EXPECT_EQ(property_set("k", tooLong.c_str()), -1);
    EXPECT_EQ(Get("k"), longest);  // the old value stays

    // A default longer than the buffer is cut, never overflows it.
    std::string longDefault(300, 'd');
    EXPECT_EQ(Get("unset", longDefault.c_str(), &length), std::string(PROPERTY_VALUE_MAX - 1, 'd'));
    EXPECT_EQ(length, PROPERTY_VALUE_MAX - 1);
}

TEST_F(Properties, BadArgumentsAreRefused) {
    EXPECT_EQ(property_set(nullptr, "v"), -1);
    EXPECT_EQ(property_set("", "v"), -1);
    EXPECT_EQ(property_set("k", nullptr), 0);  // sets the empty value
    EXPECT_EQ(Get(nullptr, "def"), "def");
    // Without a buffer nothing can be delivered, so the result is 0 even though a default is
    // given.
    EXPECT_EQ(property_get("k", nullptr, "def"), 0);
}

TEST_F(Properties, SetterUnsetAndReadCounter) {
    // Reads are counted per key, and they count although neither of these keys is ever set.
    EXPECT_EQ(properties_testing::ReadCount("ro.boot.hardware"), 0);
    Get("ro.boot.hardware");
    Get("ro.boot.hardware");
    Get("ro.hardware.chipname");
    EXPECT_EQ(properties_testing::ReadCount("ro.boot.hardware"), 2);
    EXPECT_EQ(properties_testing::ReadCount("ro.hardware.chipname"), 1);
    EXPECT_EQ(properties_testing::Set("a", "1"), 0);
    EXPECT_EQ(Get("a"), "1");
    properties_testing::Unset("a");
    EXPECT_EQ(Get("a", "gone"), "gone");
    // Clears the read counts as well as the values.
    properties_testing::ClearAll();
    EXPECT_EQ(properties_testing::ReadCount("ro.boot.hardware"), 0);
}

TEST_F(Properties, LoadFileTakesWellFormedLines) {
    std::string path = ::testing::TempDir() + "props_load_test.txt";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::string tooLong(PROPERTY_VALUE_MAX, 'z');
    // Three lines count: a, b with the blanks around key and value trimmed, and c, which splits at
    // its first equals sign and loses the carriage return. The comment, the blank line, the line
    // without an equals sign, the one with an empty key and the value of PROPERTY_VALUE_MAX
    // characters are passed over.
    fprintf(f, "# a comment\n\na=1\n b = two words \nnoequals\n=x\nlong=%s\nc=x=y\r\n", tooLong.c_str());
    fclose(f);
    EXPECT_EQ(properties_testing::LoadFile(path.c_str()), 3);
    EXPECT_EQ(Get("a"), "1");
    EXPECT_EQ(Get("b"), "two words");
    EXPECT_EQ(Get("c"), "x=y");
    EXPECT_EQ(Get("long"), "");
    // A file that cannot be opened gives -1, which keeps it apart from a file with no usable
    // lines.
    EXPECT_EQ(properties_testing::LoadFile("/nonexistent/dir/file"), -1);
    remove(path.c_str());
}

TEST_F(Properties, ConcurrentReadersAndWriters) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::string key = "key" + std::to_string(t);
            for (int i = 0; i < 2000; ++i) {
                property_set(key.c_str(), std::to_string(i).c_str());
                char value[PROPERTY_VALUE_MAX];
                property_get("shared", value, "none");
                property_get(key.c_str(), value, nullptr);
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 2000; ++i) property_set("shared", (i % 2) ? "odd" : "even");
    });
    for (auto& th : threads) th.join();
    // Four readers times 2000 rounds. The exact total shows that no count is lost between threads
    // and that the 2000 writes to this key are not counted as reads.
    EXPECT_EQ(properties_testing::ReadCount("shared"), 8000);
    // Each numbered key has a single writer, so its last value is certain: the loop ends at i =
    // 1999.
    EXPECT_EQ(Get("key3"), "1999");
}

// Unlike property_get, an absent feature comes back as a null pointer and not as empty text, so
// callers must test the pointer. A null name and a stored empty value give null too.
TEST_F(Properties, FeatureStringComesFromTheStore) {
    EXPECT_EQ(NvlNativeFeature_getString("OpxFeature_IMS_ConfigMdmnType"), nullptr);
    EXPECT_EQ(NvlNativeFeature_getString(nullptr), nullptr);
    properties_testing::Set("OpxFeature_IMS_ConfigMdmnType", "Softphone");
    const char* first = NvlNativeFeature_getString("OpxFeature_IMS_ConfigMdmnType");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "Softphone");
    // The pointer stays valid after the value changes.
    properties_testing::Set("OpxFeature_IMS_ConfigMdmnType", "Handset");
    EXPECT_STREQ(NvlNativeFeature_getString("OpxFeature_IMS_ConfigMdmnType"), "Handset");
    EXPECT_STREQ(first, "Softphone");
    properties_testing::Set("OpxFeature_IMS_ConfigMdmnType", "");
    EXPECT_EQ(NvlNativeFeature_getString("OpxFeature_IMS_ConfigMdmnType"), nullptr);
}

TEST(Dvfs, RecordsEveryRequestInOrder) {
    dvfs_testing::Reset();
    // Live clients are compared with this starting count, so clients held elsewhere in the process
    // do not disturb the test.
    int before = dvfs_testing::LiveClients();
    {
        // This strong pointer holds the client, which goes away when the block ends; that is why
        // the live count is checked again after it.
        android::sp<android::NativeNvxDvfsManager> client =
            new android::NativeNvxDvfsManager(android::String16("test-client"));
        EXPECT_EQ(dvfs_testing::LiveClients(), before + 1);
        client->setHint(23000);
        client->acquire(10000);
        client->setHint(23000);
        client->acquire(10);
        std::vector<dvfs_testing::Request> got = dvfs_testing::Requests();
        // Creating the client is itself recorded, ahead of the four calls. The assertion also
        // guards the indexing that follows.
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[0].kind, dvfs_testing::kCreate);
        EXPECT_EQ(got[0].clientId, "test-client");
        EXPECT_EQ(got[1].kind, dvfs_testing::kSetHint);
        EXPECT_EQ(got[1].value, 23000);
        EXPECT_EQ(got[2].kind, dvfs_testing::kAcquire);
        EXPECT_EQ(got[2].value, 10000);
        EXPECT_EQ(got[4].value, 10);
        EXPECT_EQ(got[4].client, client.get());
    }
    EXPECT_EQ(dvfs_testing::LiveClients(), before);
    dvfs_testing::Reset();
    EXPECT_TRUE(dvfs_testing::Requests().empty());
}

// Runs only with VE_PROPERTIES set (see CMakeLists.txt); nothing may touch
// the store before the first read.
TEST(PropertiesFile, LoadedOnFirstUse) {
    // Skipped, not failed, in an ordinary run, where no file is named for the store to load.
    if (getenv("VE_PROPERTIES") == nullptr) GTEST_SKIP() << "VE_PROPERTIES not set";
    EXPECT_EQ(Get("ro.hardware.chipname"), "unisoc_t760");
    EXPECT_EQ(Get("ro.product.name"), "brisor_x");
    // This key is expected to be absent from the file, so the default comes back.
    EXPECT_EQ(Get("ril.ims.rotation", "def"), "def");
    EXPECT_EQ(Get("key.with.equals"), "a=b");
    EXPECT_STREQ(NvlNativeFeature_getString("OpxFeature_IMS_ConfigMdmnType"), "Softphone");
}

}  // namespace
