// Status codes of the media framework: 0 is success, errors are negative
// errno values, the codec's information codes are below -1000.
#ifndef MEDIA_MEDIAERRORS_H
#define MEDIA_MEDIAERRORS_H

#include <cerrno>
#include <cstdint>

namespace android {

typedef int32_t status_t;

enum : status_t {
  OK = 0,
  NO_ERROR = 0,
  UNKNOWN_ERROR = INT32_MIN,
  NO_MEMORY = -ENOMEM,                 // -12
  INVALID_OPERATION = -ENOSYS,         // -38: wrong state, or released
  BAD_VALUE = -EINVAL,                 // -22
  BAD_INDEX = -EOVERFLOW,              // -75
  NAME_NOT_FOUND = -ENOENT,            // -2
  NO_INIT = -ENODEV,                   // -19
  WOULD_BLOCK = -EWOULDBLOCK,          // -11: nothing ready within the time-out
  TIMED_OUT = -ETIMEDOUT,
  // Dequeue information codes.
  INFO_FORMAT_CHANGED = -1012,
  INFO_OUTPUT_BUFFERS_CHANGED = -1014,
  // An error the codec itself reports (a failed encode or decode call).
  ERROR_MALFORMED = -1007,
  ERROR_END_OF_STREAM = -1011,
};

}  // namespace android

#endif  // MEDIA_MEDIAERRORS_H
