// JPEG files through libjpeg (API version 62): packed RGB24 pictures (rows of
// width x 3 bytes, top to bottom) written to and read from files. Paths that
// start with "/sdcard/" are mapped by the platform layer. Both functions run
// on the caller's thread and keep no state; a libjpeg error never ends the
// process, it comes back as a failed result.
#ifndef VE_HAL_JPEGUTILS_H
#define VE_HAL_JPEGUTILS_H

// Writes rgb as a baseline JPEG of quality 100. 1 when the whole file was
// written; 0 when nothing is left at path (bad arguments, memory short, a
// libjpeg error, a file that cannot be created or fully written).
int compressToJPEG(unsigned char* rgb, int width, int height, const char* path);

// Reads the JPEG file at path into a new RGB24 picture from the platform
// allocator (width x height x 3 bytes, freed by the caller with
// QOZMemFreeEx). 1 on success; 0 on every failure, with *picture null and
// nothing left allocated. Once the header is read, width and height hold its
// size, also when the picture is then refused (larger than
// JPEG_MAX_PICTURE_SIDE on a side) or cannot be allocated. A damaged file
// (truncated, corrupt data) is refused.
int decompressFromJPEG(const char* path, int* width, int* height, unsigned char** picture);

constexpr int JPEG_MAX_PICTURE_SIDE = 8192;

#endif  // VE_HAL_JPEGUTILS_H
