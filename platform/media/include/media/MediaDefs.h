// MIME types of the video codecs.
#ifndef MEDIA_MEDIADEFS_H
#define MEDIA_MEDIADEFS_H

namespace android {

extern const char* MEDIA_MIMETYPE_VIDEO_AVC;    // "video/avc"
extern const char* MEDIA_MIMETYPE_VIDEO_HEVC;   // "video/hevc"
extern const char* MEDIA_MIMETYPE_VIDEO_H263;   // "video/3gpp"
extern const char* MEDIA_MIMETYPE_VIDEO_MPEG4;  // "video/mp4v-es"

}  // namespace android

#endif  // MEDIA_MEDIADEFS_H
