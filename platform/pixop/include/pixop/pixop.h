/*
 * Image-processing library: rotation, mirroring, scaling, colour conversion
 * and plane copies of raw pictures, each described by one picture record.
 *
 * Every call checks both records before it touches a byte: a record with an
 * unknown colour code, a plane size that is not positive, a stride shorter
 * than the plane's row, fewer allocated rows than used rows, a missing plane
 * address, or input and output planes that overlap is refused with a negative
 * result and the output is left as it was. The library cannot see how large
 * the caller's buffers really are; the records must tell the truth.
 *
 * YUV 4:2:0 pictures (I420, NV12, NV21) have plane 0 of w x h luma samples
 * and chroma planes of w/2 x h/2 samples; an NV12 or NV21 chroma plane counts
 * its width in U,V pairs (two bytes each). Rotation, scaling and conversion
 * need w and h even; the plane copy takes any size.
 *
 * Rotation codes (pixop_rot). The sense of each code is fixed here, once, and
 * every caller in the engine relies on it:
 *   0  PIXOP_ROT_0        unchanged copy                        w x h -> w x h
 *   1  PIXOP_ROT_90_CCW   quarter turn counter-clockwise        w x h -> h x w
 *                         (the top-right corner becomes the top-left)
 *   2  PIXOP_ROT_90_CW    quarter turn clockwise                w x h -> h x w
 *                         (the top-left corner becomes the top-right)
 *   3  PIXOP_ROT_180      half turn                             w x h -> w x h
 *   4  PIXOP_MIRROR_H     mirror image, left and right swapped  w x h -> w x h
 *   5  PIXOP_MIRROR_V     mirror image, top and bottom swapped  w x h -> w x h
 *
 * Colours: YUV is BT.601 with limited range (Y 16..235, U and V 16..240).
 * RGB24 is packed R,G,B bytes; RGBA packed R,G,B,A bytes, alpha written 255.
 *
 * All functions are thread-safe and keep no state between calls, except the
 * resizer handles of pixop_rsz_new_init, which one thread at a time may use,
 * and the work memory each calling thread keeps for its next call.
 */
#ifndef PIXOP_PIXOP_H
#define PIXOP_PIXOP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Colour codes. */
#define PIXOP_FMT_I420 1    /* three planes: Y, U, V                       */
#define PIXOP_FMT_NV12 6    /* two planes: Y, interleaved U,V pairs        */
#define PIXOP_FMT_NV21 7    /* two planes: Y, interleaved V,U pairs        */
#define PIXOP_FMT_RGB24 400 /* one plane, 3 bytes a pixel: R, G, B         */
#define PIXOP_FMT_RGBA 500  /* one plane, 4 bytes a pixel: R, G, B, A      */

/* Rotation codes (see above). */
#define PIXOP_ROT_0 0
#define PIXOP_ROT_90_CCW 1
#define PIXOP_ROT_90_CW 2
#define PIXOP_ROT_180 3
#define PIXOP_MIRROR_H 4
#define PIXOP_MIRROR_V 5

/* Results. */
#define PIXOP_OK 0
#define PIXOP_ERR_ARGUMENT (-1) /* null record, handle or block, unknown code  */
#define PIXOP_ERR_FORMAT (-2)   /* colour code or pair of codes not handled    */
#define PIXOP_ERR_GEOMETRY (-3) /* sizes, strides, rows or addresses refused   */
#define PIXOP_ERR_OVERLAP (-4)  /* an output plane overlaps an input plane     */
#define PIXOP_ERR_MEMORY (-5)   /* scratch memory could not be had             */

/* Largest plane width or height accepted, in samples. */
#define PIXOP_MAX_SIDE 16384

/*
 * Picture record, 232 bytes. Fill a zeroed record: plane i uses width[i],
 * height[i], stride[i] (bytes between row starts), rows[i] (rows allocated,
 * at least height[i]) and plane[i]. The fourth slot of each array and every
 * reserved byte stay 0.
 */
typedef struct PIXOP_IMG {
  int32_t width[4];  /* offset 0: samples per row (NV12/NV21 chroma: pairs) */
  int32_t height[4]; /* offset 16: rows used                                */
  int32_t stride[4]; /* offset 32: bytes from one row start to the next     */
  int32_t rows[4];   /* offset 48: rows allocated                           */
  uint8_t* plane[4]; /* offset 64: first byte of each plane                 */
  uint8_t reserved0[48];
  int32_t format;    /* offset 144: colour code                             */
  uint8_t reserved1[84];
} PIXOP_IMG;

/* Turns or mirrors in into out by code. The output record gives the output
 * layout, which may differ from the input's (I420, NV12, NV21 in any pair);
 * its size must be the input's turned size. */
int pixop_rot(const PIXOP_IMG* in, int code, PIXOP_IMG* out);

/* Scales in to the size of out (bilinear); both in the same YUV layout. */
int pixop_rsz(const PIXOP_IMG* in, PIXOP_IMG* out);

/* Converts in to out at the same size: RGB24 or RGBA to any YUV layout, any
 * YUV layout to RGB24 or RGBA, or between YUV layouts. */
int pixop_csc(const PIXOP_IMG* in, PIXOP_IMG* out);

/* Copies every plane of in to out, row by row; both of one colour code and
 * plane for plane of one size, each with its own strides. */
int pixop_cpy(const PIXOP_IMG* in, PIXOP_IMG* out);

/*
 * Prepared resizer for a stream of pictures of one input size and layout.
 * init checks the input record, writes its settings into the caller's
 * parameter block (PIXOP_RSZ_PARAM_SIZE bytes) and creates two handles, one
 * for the luma plane and one for the chroma; flags is reserved (pass 0). On
 * failure both handles are set to null. pixop_rsz_new scales one picture that
 * matches the prepared input into out (same layout, any even size);
 * deinit releases the handles, after which they must not be used again.
 */
#define PIXOP_RSZ_PARAM_SIZE 960
int pixop_rsz_new_init(const PIXOP_IMG* in, void* param, void** handle, void** aux, int flags);
int pixop_rsz_new(const PIXOP_IMG* in, PIXOP_IMG* out, void* param, void* handle, void* aux);
int pixop_rsz_new_deinit(const PIXOP_IMG* in, void* param, void* handle, void* aux);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(PIXOP_IMG) == 232, "picture record is 232 bytes");
static_assert(offsetof(PIXOP_IMG, height) == 16 && offsetof(PIXOP_IMG, stride) == 32 &&
                  offsetof(PIXOP_IMG, rows) == 48 && offsetof(PIXOP_IMG, plane) == 64 &&
                  offsetof(PIXOP_IMG, format) == 144,
              "picture record layout");
#endif

#endif /* PIXOP_PIXOP_H */
