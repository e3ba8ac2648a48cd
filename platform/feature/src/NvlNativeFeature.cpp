#include "feature/NvlNativeFeature.h"

#include <mutex>
#include <set>
#include <string>

#include "properties/properties.h"

extern "C" const char* NvlNativeFeature_getString(const char* name) {
    if (name == nullptr) return nullptr;
    char value[PROPERTY_VALUE_MAX];
    if (property_get(name, value, nullptr) <= 0) return nullptr;
    // Callers keep the pointer without owning it, so every distinct value is
    // kept for the life of the process (there are only a handful).
    static std::mutex lock;
    static std::set<std::string>* values = new std::set<std::string>();
    std::lock_guard<std::mutex> guard(lock);
    return values->insert(value).first->c_str();
}
