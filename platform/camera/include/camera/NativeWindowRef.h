// The platform's window type, as far as the camera and the image readers
// need it: they only pass window pointers on.
#ifndef CAMERA_NATIVEWINDOWREF_H
#define CAMERA_NATIVEWINDOWREF_H

#ifdef __cplusplus
class ANativeWindow;
#else
typedef struct ANativeWindow ANativeWindow;
#endif

#endif  // CAMERA_NATIVEWINDOWREF_H
