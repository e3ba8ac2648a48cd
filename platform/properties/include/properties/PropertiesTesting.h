// Test controls of the property store.
#ifndef PROPERTIES_PROPERTIESTESTING_H
#define PROPERTIES_PROPERTIESTESTING_H

namespace properties_testing {

// Sets or replaces one property; accepts what property_set accepts.
int Set(const char* key, const char* value);
// Removes one property (it then reads as unset).
void Unset(const char* key);
// Empties the store and zeroes every read counter. The VE_PROPERTIES file is
// not read again afterwards.
void ClearAll();
// Adds the "key=value" lines of a file to the store; the number of
// properties taken, or -1 when the file cannot be opened. Lines without '=',
// with an empty key or with a value that does not fit are skipped.
int LoadFile(const char* path);
// How many times property_get asked for key since the last ClearAll.
int ReadCount(const char* key);

}  // namespace properties_testing

#endif  // PROPERTIES_PROPERTIESTESTING_H
