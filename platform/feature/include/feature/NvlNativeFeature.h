// Feature flags of the device customisation. Each feature's value is the
// system property whose key is the feature's name
// (e.g. "OpxFeature_IMS_ConfigMdmnType").
#ifndef FEATURE_NVLNATIVEFEATURE_H
#define FEATURE_NVLNATIVEFEATURE_H

#ifdef __cplusplus
extern "C" {
#endif

// The feature's string, or null when the feature is not set (or empty) or
// name is null. The string stays valid for the life of the process.
const char* NvlNativeFeature_getString(const char* name);

#ifdef __cplusplus
}
#endif

#endif  // FEATURE_NVLNATIVEFEATURE_H
