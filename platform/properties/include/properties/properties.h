// System properties: the device's key/value settings, read by the engine at
// run time.
//
// Here they live in an in-memory store. On first use the store is loaded
// from the file named by the environment variable VE_PROPERTIES (one
// "key=value" a line; blank lines and lines starting with '#' are skipped);
// without that variable, or when the file cannot be read, it starts empty.
// Every call is thread-safe. Tests control the store through
// properties/PropertiesTesting.h.
#ifndef PROPERTIES_PROPERTIES_H
#define PROPERTIES_PROPERTIES_H

#ifdef __cplusplus
extern "C" {
#endif

// Buffer sizes, terminating zero included.
#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

// Copies the value of key into value (a buffer of PROPERTY_VALUE_MAX bytes)
// and returns its length. A property that is unset or empty gives
// default_value instead (cut to PROPERTY_VALUE_MAX - 1 characters), or the
// empty string when default_value is null. A null key reads as unset; a null
// value buffer gives 0 and writes nothing.
int property_get(const char* key, char* value, const char* default_value);

// Sets key to value (null: the empty string). 0 on success; -1 for a null or
// empty key, or a value of PROPERTY_VALUE_MAX characters or more.
int property_set(const char* key, const char* value);

#ifdef __cplusplus
}
#endif

#endif  // PROPERTIES_PROPERTIES_H
