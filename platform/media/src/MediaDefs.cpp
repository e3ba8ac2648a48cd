/*
 * Defines the MIME type strings for the video formats that callers can name.
 */
#include "media/MediaDefs.h"

namespace android {

const char* MEDIA_MIMETYPE_VIDEO_AVC = "video/avc";
const char* MEDIA_MIMETYPE_VIDEO_HEVC = "video/hevc";
const char* MEDIA_MIMETYPE_VIDEO_H263 = "video/3gpp";
const char* MEDIA_MIMETYPE_VIDEO_MPEG4 = "video/mp4v-es";

}  // namespace android
