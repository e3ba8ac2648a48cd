// Quality of the pictures the far-end window was given: each drawn picture
// carries the far camera's frame number in its top band; the synthetic
// camera's reference picture of that frame number is what should have been
// drawn, and the luma PSNR against it is the quality of the call.
#ifndef TOOLS_CALL_CALLQUALITY_H
#define TOOLS_CALL_CALLQUALITY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct QueuedPicture;

struct CallPictureCheck {
    bool readable = false;  // the frame band could be read
    uint32_t frame = 0;     // far camera's frame number
    int cameraIndex = -1;
    int contentWidth = 0;   // the drawn picture inside black bars, if any
    int contentHeight = 0;
    int rotation = 0;       // degrees the drawn picture was turned back by before reading
    int width = 0;          // size after that turn
    int height = 0;
    double psnrY = 0.0;     // dB; 99 for an exact copy
};

// Reads the frame number of a drawn picture (inside black bars, if any,
// trying the four quarter turns) and measures it against the reference
// picture of that frame: drawn at the drawn size, or drawn at the source
// size (either way round; 0 for none) and scaled, whichever is closer.
CallPictureCheck CallCheckPicture(const QueuedPicture& picture, int sourceWidth = 0, int sourceHeight = 0);

// Only the frame number of a drawn picture of the given camera, as a
// preview shows it: turned by quarter turns, and mirrored for a front camera
// (orientations 0..3 the turns, 4..7 the same mirrored first). The
// orientation of the hint is tried first; the hint learns the one that read
// (-1 when none did). A band that reads with another camera index is no
// reading: a mirrored band read the wrong way round gives such numbers.
bool CallReadFrameNumber(const QueuedPicture& picture, int cameraIndex, int* orientationHint, uint32_t* frame);

// The same check for a series of pictures of one call: once a picture was
// read, the next ones are tried first the way it was (turn and reference
// size), so a steady call costs one reference picture per check.
class CCallPictureChecker {
public:
    CCallPictureChecker(int sourceWidth, int sourceHeight) : m_nSourceWidth(sourceWidth), m_nSourceHeight(sourceHeight) {}
    CallPictureCheck Check(const QueuedPicture& picture);

private:
    int m_nSourceWidth;
    int m_nSourceHeight;
    int m_nTurns = -1;       // of the last readable picture; -1: none yet
    int m_nReference = -1;   // which reference size served it
    int m_nContentWidth = 0;
    int m_nContentHeight = 0;
};

// The camera index that pictures made for another sender carry (the demo's
// own cameras are 0 and 1), so a receiving side can tell them apart.
constexpr int kCallOutsideCameraIndex = 2;
// Writes `frames` of the synthetic camera's pictures of that index, NV12 at
// width x height, for another program to encode and send; false with the
// reason.
bool CallWriteReferencePictures(const char* path, int width, int height, int frames, std::string* why);

// Luma PSNR of two planes of the same size, in dB (99 when equal).
double CallPsnr(const uint8_t* a, const uint8_t* b, size_t count);

// Running figures of a series of values.
struct CallSeries {
    uint64_t count = 0;
    double sum = 0.0;
    double min = 0.0;
    double max = 0.0;
    void Add(double value);
    double Mean() const { return count ? sum / static_cast<double>(count) : 0.0; }
};

#endif  // TOOLS_CALL_CALLQUALITY_H
