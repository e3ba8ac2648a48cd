// In-memory property store behind property_get / property_set.
#include "properties/properties.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "properties/PropertiesTesting.h"

namespace {

// Keeps the key/value pairs and a count of reads per key in two maps behind one mutex, and serves
// both the C functions and the test controls through a single shared instance. Reads, writes,
// removals and file loads first run LoadOnce under that mutex, so the file named by the
// environment is in place before they look at or change anything. A stored value is always shorter
// than PROPERTY_VALUE_MAX.
class PropertyStore {
public:
    static PropertyStore& Instance() {
        // Never destroyed: engine threads may still read properties while the
        // process exits.
        static PropertyStore* store = new PropertyStore();
        return *store;
    }

    // Copies the value or default into out; the length written.
    int Get(const char* key, char* out, const char* defaultValue) {
        std::string value;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            LoadOnce();
            if (key != nullptr) {
                // Counted before the lookup, so requests for unset keys count too, as do calls
                // without an output buffer.
                ++m_reads[key];
                auto it = m_values.find(key);
                if (it != m_values.end()) value = it->second;
            }
        }
        if (out == nullptr) return 0;
        // The value was copied under the lock, so this pointer stays valid even if another thread
        // replaces or erases the entry meanwhile. An entry stored as empty takes the default just
        // like a missing one.
        const char* source = value.empty() ? (defaultValue ? defaultValue : "") : value.c_str();
        // Stops at 91 characters, which leaves room for the terminator in a 92-byte buffer: a
        // 100-character default is cut and 91 is returned.
        size_t length = strnlen(source, PROPERTY_VALUE_MAX - 1);
        memcpy(out, source, length);
        out[length] = '\0';
        return static_cast<int>(length);
    }

    int Set(const char* key, const char* value) {
        if (value == nullptr) value = "";
        if (key == nullptr || key[0] == '\0' || strlen(value) >= PROPERTY_VALUE_MAX) return -1;
        std::lock_guard<std::mutex> guard(m_lock);
        LoadOnce();
        m_values[key] = value;
        return 0;
    }

    void Unset(const char* key) {
        if (key == nullptr) return;
        std::lock_guard<std::mutex> guard(m_lock);
        LoadOnce();
        m_values.erase(key);
    }

    void ClearAll() {
        std::lock_guard<std::mutex> guard(m_lock);
        // Marks the store as loaded even if nothing was read yet; otherwise the next call would
        // refill it from the environment's file.
        m_loaded = true;
        m_values.clear();
        m_reads.clear();
    }

    int LoadFile(const char* path) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Runs first so that entries of the given file replace those of the environment's file,
        // not the other way round.
        LoadOnce();
        return LoadFileLocked(path);
    }

    int ReadCount(const char* key) {
        if (key == nullptr) return 0;
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_reads.find(key);
        return it == m_reads.end() ? 0 : it->second;
    }

private:
    void LoadOnce() {
        if (m_loaded) return;
        // Set before the attempt, so a file that cannot be opened is tried once and not again on
        // later calls.
        m_loaded = true;
        const char* path = getenv("VE_PROPERTIES");
        if (path != nullptr && path[0] != '\0') LoadFileLocked(path);
    }

    // The caller must hold m_lock; the mutex is not recursive, so taking it again here would
    // deadlock.
    int LoadFileLocked(const char* path) {
        if (path == nullptr) return -1;
        std::ifstream in(path);
        if (!in) return -1;
        int taken = 0;
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] == '#') continue;
            // Only the first '=' separates: "a = b=c" gives the key "a" and the value "b=c".
            size_t eq = line.find('=', start);
            if (eq == std::string::npos) continue;
            std::string key = Trim(line.substr(start, eq - start));
            std::string value = Trim(line.substr(eq + 1));
            if (key.empty() || value.size() >= PROPERTY_VALUE_MAX) continue;
            m_values[key] = value;
            // Counts accepted lines, not distinct keys: a key given twice adds two, and its last
            // value stays.
            ++taken;
        }
        return taken;
    }

    static std::string Trim(const std::string& text) {
        size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos) return std::string();
        size_t last = text.find_last_not_of(" \t");
        return text.substr(first, last - first + 1);
    }

    std::mutex m_lock;  // guards everything below
    bool m_loaded = false;
    std::map<std::string, std::string> m_values;
    std::map<std::string, int> m_reads;
};

}  // namespace

extern "C" int property_get(const char* key, char* value, const char* default_value) {
    return PropertyStore::Instance().Get(key, value, default_value);
}

extern "C" int property_set(const char* key, const char* value) {
    return PropertyStore::Instance().Set(key, value);
}

namespace properties_testing {

int Set(const char* key, const char* value) { return PropertyStore::Instance().Set(key, value); }
void Unset(const char* key) { PropertyStore::Instance().Unset(key); }
void ClearAll() { PropertyStore::Instance().ClearAll(); }
int LoadFile(const char* path) { return PropertyStore::Instance().LoadFile(path); }
int ReadCount(const char* key) { return PropertyStore::Instance().ReadCount(key); }

}  // namespace properties_testing
