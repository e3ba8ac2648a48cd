// JPEG write and read. libjpeg reports errors through a callback that must
// not return; ours jumps back to the one guarded call per operation, whose
// caller then releases what was set up. No object with a destructor lives in
// the frames that such a jump leaves.
#include "JpegUtils.h"

#include <unistd.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

// jpeglib.h needs FILE and size_t declared first, and comes before jerror.h,
// whose message list depends on the library's configuration.
#include <jpeglib.h>
#include <jerror.h>

#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace {

const char kTag[] = "HAL/src/jpegUtils";
constexpr size_t kFirstBufferBytes = 1638400;
constexpr size_t kMaxBufferBytes = size_t{1} << 30;

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void ErrorExit(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  VE_LOG(3, "libjpeg: %s", text);
  std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

// Warnings that mean the picture data itself is damaged: a file cut short,
// a scan that ends early, broken entropy-coded data. The picture would come
// out partly grey, so they end the operation like errors.
bool DamagesPicture(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
#if JPEG_LIB_VERSION >= 70 || defined(C_ARITH_CODING_SUPPORTED) || defined(D_ARITH_CODING_SUPPORTED)
    case JWRN_ARITH_BAD_CODE:
#endif
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
      return true;
    default:
      return false;
  }
}

// Other warnings (level -1), such as stray bytes before a marker or an
// unknown JFIF revision, leave the picture whole: they are logged and the
// file is read. Trace messages are dropped.
void EmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  if (DamagesPicture(cinfo->err->msg_code)) ErrorExit(cinfo);
  cinfo->err->num_warnings++;
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  VE_LOG(3, "libjpeg warning: %s", text);
}

// Clears a job and gives its libjpeg object our error handling.
template <typename Job>
void PrepareJob(Job* job) {
  std::memset(job, 0, sizeof *job);
  jpeg_std_error(&job->error.pub);
  job->error.pub.error_exit = ErrorExit;
  job->error.pub.emit_message = EmitMessage;
  job->cinfo.err = &job->error.pub;
}

// Runs step(job) with libjpeg's errors turned into false.
template <typename Job>
bool RunGuarded(Job* job, bool (*step)(Job*)) {
  if (setjmp(job->error.jump) != 0) return false;
  return step(job);
}

// ---- Writing ---------------------------------------------------------------

// Memory destination that doubles its buffer whenever libjpeg fills it.
struct Destination {
  jpeg_destination_mgr pub;
  size_t byteCount;  // the buffer size until term_destination, then the bytes written
  unsigned char* buffer;
};

void InitDestination(j_compress_ptr) {}

boolean EmptyOutputBuffer(j_compress_ptr cinfo) {
  Destination* dest = reinterpret_cast<Destination*>(cinfo->dest);
  const size_t used = dest->byteCount;  // libjpeg hands the buffer over full
  const size_t grown = used * 2;
  unsigned char* bigger =
      grown <= kMaxBufferBytes
          ? static_cast<unsigned char*>(QOZMallocEx(grown, kTag, "compressToJPEG", __LINE__))
          : nullptr;
  if (bigger == nullptr) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
  std::memcpy(bigger, dest->buffer, used);
  QOZMemFreeEx(dest->buffer, kTag, __LINE__);
  dest->buffer = bigger;
  dest->byteCount = grown;
  dest->pub.next_output_byte = bigger + used;
  dest->pub.free_in_buffer = grown - used;
  return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
  Destination* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->byteCount -= dest->pub.free_in_buffer;
}

struct CompressJob {
  jpeg_compress_struct cinfo;
  ErrorManager error;
  Destination dest;
  unsigned char* rgb;
  int width;
  int height;
  bool created;
};

bool Compress(CompressJob* job) {
  jpeg_compress_struct& c = job->cinfo;
  jpeg_create_compress(&c);
  job->created = true;
  Destination& d = job->dest;
  d.pub.init_destination = InitDestination;
  d.pub.empty_output_buffer = EmptyOutputBuffer;
  d.pub.term_destination = TermDestination;
  d.buffer = static_cast<unsigned char*>(QOZMallocEx(kFirstBufferBytes, kTag, "compressToJPEG", __LINE__));
  if (d.buffer == nullptr) {
    VE_LOG(3, "[F#]JEPG DST Alloc Failed");
    return false;
  }
  VE_LOG(3, "[Alloc] m_pJPGDst addr : %p", static_cast<void*>(d.buffer));
  d.byteCount = kFirstBufferBytes;
  d.pub.next_output_byte = d.buffer;
  d.pub.free_in_buffer = kFirstBufferBytes;
  c.dest = &d.pub;

  c.image_width = static_cast<JDIMENSION>(job->width);
  c.image_height = static_cast<JDIMENSION>(job->height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  c.dct_method = JDCT_FLOAT;
  jpeg_set_quality(&c, 100, TRUE);
  jpeg_start_compress(&c, TRUE);
  const size_t rowBytes = static_cast<size_t>(job->width) * 3;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = job->rgb + static_cast<size_t>(c.next_scanline) * rowBytes;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

// Writes the whole buffer or leaves no file behind.
bool WriteFile(const char* path, const unsigned char* data, size_t bytes) {
  FILE* file = QOZFileOpen(path, "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(data, 1, bytes, file) == bytes;
  const bool closed = std::fclose(file) == 0;
  if (written && closed) {
    VE_LOG(3, "jpeg file create: %s", path);
    return true;
  }
  char real[4096];
  if (QOZMapPath(path, real, sizeof real) == 0) ::unlink(real);
  VE_LOG(1, "[F#]jpeg file write failed: %s", path);
  return false;
}

// ---- Reading ---------------------------------------------------------------

struct DecompressJob {
  jpeg_decompress_struct cinfo;
  ErrorManager error;
  FILE* file;
  int* width;
  int* height;
  unsigned char* picture;
  bool created;
  bool refused;  // failed for a reason already logged (size, memory)
};

bool Decompress(DecompressJob* job) {
  jpeg_decompress_struct& c = job->cinfo;
  jpeg_create_decompress(&c);
  job->created = true;
  jpeg_stdio_src(&c, job->file);
  jpeg_read_header(&c, TRUE);
  *job->width = static_cast<int>(c.image_width);
  *job->height = static_cast<int>(c.image_height);
  if (c.image_width > JPEG_MAX_PICTURE_SIDE || c.image_height > JPEG_MAX_PICTURE_SIDE) {
    VE_LOG(1, "[F#]jpeg picture too large: %u x %u", c.image_width, c.image_height);
    job->refused = true;
    return false;
  }
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  *job->width = static_cast<int>(c.output_width);
  *job->height = static_cast<int>(c.output_height);
  const size_t rowBytes = static_cast<size_t>(c.output_width) * 3;
  job->picture = static_cast<unsigned char*>(
      QOZMallocEx(rowBytes * c.output_height, kTag, "decompressFromJPEG", __LINE__));
  if (job->picture == nullptr) {
    VE_LOG(1, "[F#]Failed to allocate memory");
    job->refused = true;
    return false;
  }
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = job->picture + static_cast<size_t>(c.output_scanline) * rowBytes;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  return true;
}

long FileSize(FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(file);
  return std::fseek(file, 0, SEEK_SET) == 0 ? size : -1;
}

}  // namespace

int compressToJPEG(unsigned char* rgb, int width, int height, const char* path) {
  if (rgb == nullptr || path == nullptr || width <= 0 || height <= 0) {
    VE_LOG(1, "[F#]jpeg not written: picture %p %dx%d", static_cast<void*>(rgb), width, height);
    return 0;
  }
  CompressJob job;
  PrepareJob(&job);
  job.rgb = rgb;
  job.width = width;
  job.height = height;
  const bool encoded = RunGuarded(&job, Compress);
  const bool written = encoded && WriteFile(path, job.dest.buffer, job.dest.byteCount);
  if (!encoded && job.dest.buffer != nullptr) VE_LOG(1, "[F#]jpeg encoding failed: %dx%d", width, height);
  QOZMemFreeEx(job.dest.buffer, kTag, __LINE__);
  if (job.created) jpeg_destroy_compress(&job.cinfo);
  return written ? 1 : 0;
}

int decompressFromJPEG(const char* path, int* width, int* height, unsigned char** picture) {
  if (picture != nullptr) *picture = nullptr;
  if (width == nullptr || height == nullptr || picture == nullptr) {
    VE_LOG(1, "[F#]Failed to set size");
    return 0;
  }
  FILE* file = path != nullptr ? QOZFileOpen(path, "rb") : nullptr;
  if (file == nullptr) {
    VE_LOG(1, "[F#]Failed to open jpeg file: %s", path != nullptr ? path : "(null)");
    return 0;
  }
  if (FileSize(file) < 1) {
    VE_LOG(1, "[F#]Failed to get jpeg file size: %s", path);
    std::fclose(file);
    return 0;
  }
  DecompressJob job;
  PrepareJob(&job);
  job.file = file;
  job.width = width;
  job.height = height;
  const bool ok = RunGuarded(&job, Decompress);
  if (job.created) jpeg_destroy_decompress(&job.cinfo);
  std::fclose(file);
  if (!ok) {
    if (!job.refused) VE_LOG(1, "[F#]Failed to setjmp");
    QOZMemFreeEx(job.picture, kTag, __LINE__);
    return 0;
  }
  *picture = job.picture;
  VE_LOG(3, "decompress jpg... OK");
  return 1;
}
