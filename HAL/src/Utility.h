// Process-wide utility functions: device and build facts read from system
// properties and the feature flags, the operator mode, dump switches and the
// GPU clock boost used while AI scaling runs. Callable from any thread.
#ifndef VE_HAL_UTILITY_H
#define VE_HAL_UTILITY_H

#include <atomic>
#include <cstddef>

// Board codes of getTargetBoard.
constexpr int KMR_BOARD_OWN = 15;  // the maker's own chipset family, also the default
constexpr int KMR_BOARD_QUALCOMM = 100;
constexpr int KMR_BOARD_MEDIATEK = 500;
constexpr int KMR_BOARD_UNISOC = 600;

// Dump switch bits of GetDumpPropertyValue.
constexpr int KMR_DUMP_CAPTURE = 0x01;       // camera and screen-capture frames
constexpr int KMR_DUMP_RECV_STREAM = 0x02;   // received stream of each remote user
constexpr int KMR_DUMP_STILL_IMAGE = 0x04;   // still-image frames
constexpr int KMR_DUMP_DECODER = 0x08;
constexpr int KMR_DUMP_ENCODER = 0x10;

// The dump directory, and the smallest buffer MakeDynamicDumpDirectory fills
// (the directory with its terminating zero).
#define KMR_DUMP_DIRECTORY "/sdcard/ims_videoengine_dump/"
constexpr size_t KMR_DUMP_PATH_MIN = sizeof(KMR_DUMP_DIRECTORY);

// 1 on engineering builds ("eng" or "userdebug"); set by SetBinaryType.
extern std::atomic<int> g_engBinary;

int getTargetBoard();
void setOperatorMode(int mode);
void setOpxOperatorMode();
int getOperatorMode();
bool isSoftPhone();
bool isSurfaceLandscapeForPortraitPosition();
// 0 when rotation follows the device, else the locked orientation code.
int isEnabledAutoRotation();
bool isSupportedContPictureAF();
bool isBrisor();
// The engine log level for this build: 4 or 2.
int setDebugLevel();
int GetTemperatureLevel();
// Dump switch bits; 0 when unset, not a number or negative.
int GetDumpPropertyValue();
// Creates the dump directory and writes the directory to use into path,
// which holds at least KMR_DUMP_PATH_MIN bytes; callers append file names.
// Returns path (null for a null path).
char* MakeDynamicDumpDirectory(char* path);
// As above for a buffer of size bytes; null, writing nothing but an empty
// string, when the buffer is too small.
char* MakeDynamicDumpDirectory(char* path, size_t size);
void SetBinaryType();
bool IsAIScalerForQvgaEnabled();

// GPU clock boost through the frequency-management client.
void GPUClock_Init();
void GPUClock_SetHintAndAcquire(int value);
void GPUClock_SetAndAcquire();  // starts the boost
void GPUClock_Release();        // ends it

#endif  // VE_HAL_UTILITY_H
