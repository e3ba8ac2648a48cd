// Files: "/sdcard/" paths live under the storage root. Directories are made
// private to the user and files readable by the user only, since dumps hold
// call content.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qoz/qoz.h"

namespace {
const char kStoragePrefix[] = "/sdcard/";
}

extern "C" {

int QOZMapPath(const char* path, char* out, size_t outSize) {
  if (!path || !out || outSize == 0) return -1;
  int n;
  if (std::strncmp(path, kStoragePrefix, sizeof kStoragePrefix - 1) == 0) {
    const char* root = std::getenv("VE_STORAGE_ROOT");
    if (!root || !*root) root = ".";
    n = std::snprintf(out, outSize, "%s/%s", root, path + sizeof kStoragePrefix - 1);
  } else {
    n = std::snprintf(out, outSize, "%s", path);
  }
  return (n < 0 || static_cast<size_t>(n) >= outSize) ? -1 : 0;
}

int QOZDirectoryCreate(const char* path) {
  char real[4096];
  if (QOZMapPath(path, real, sizeof real) != 0) {
    errno = ENAMETOOLONG;
    return 0;
  }
  return ::mkdir(real, 0700) == 0 ? 1 : 0;
}

FILE* QOZFileOpen(const char* path, const char* mode) {
  char real[4096];
  if (!mode || QOZMapPath(path, real, sizeof real) != 0) return nullptr;
  if (!std::strchr(mode, 'w') && !std::strchr(mode, 'a')) return std::fopen(real, mode);
  int flags = O_CREAT | O_CLOEXEC | (std::strchr(mode, '+') ? O_RDWR : O_WRONLY);
  flags |= std::strchr(mode, 'a') ? O_APPEND : O_TRUNC;
  int fd = ::open(real, flags, 0600);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, mode);
  if (!f) ::close(fd);
  return f;
}

}  // extern "C"
