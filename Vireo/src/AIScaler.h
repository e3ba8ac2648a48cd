// The AI scaler: the process-wide object that loads the AI scaling library
// while a channel can use it and negotiates the scaling model with the far
// end, and the two wrappers that run the library's 2x up-scaler (decoded
// far-end pictures) and half-size down-scaler (captured pictures).
//
// Pictures are one contiguous NV12 buffer (luma, then interleaved U and V),
// described to the library by a VOU_IMGB.
#ifndef VIREO_AISCALER_H
#define VIREO_AISCALER_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "KMRTypes.h"
#include "qoz/qoz.h"

// Scaling-factor code, written into the RTCP CNAME as one letter.
enum AI_SCALE_FACTOR : int32_t {
    AI_SCALE_FACTOR_NONE = 0,      // no AI scaling (factor 0.0), "A"
    AI_SCALE_FACTOR_2_0 = 1,       // factor 2.0, "B"
    AI_SCALE_FACTOR_NOT_SET = 15,  // initial and reset value, "P"
};

// Picture descriptor exchanged with the library's process functions.
struct VOU_IMGB {
    int32_t width[3];     // luma width, chroma-plane width (= luma width), 0
    int32_t height[3];    // luma height, luma height / 2, 0
    int32_t stride[3];    // luma width, luma width, 0
    int32_t reserved;     // 0
    uint8_t* plane[3];    // luma, interleaved chroma (luma + width * height), null
    int32_t colorFormat;  // 3
    int32_t bitDepth;     // 8
};
static_assert(sizeof(VOU_IMGB) == 72, "VOU_IMGB is 72 bytes");
static_assert(offsetof(VOU_IMGB, height) == 12, "VOU_IMGB layout");
static_assert(offsetof(VOU_IMGB, stride) == 24, "VOU_IMGB layout");
static_assert(offsetof(VOU_IMGB, reserved) == 36, "VOU_IMGB layout");
static_assert(offsetof(VOU_IMGB, plane) == 40, "VOU_IMGB layout");
static_assert(offsetof(VOU_IMGB, colorFormat) == 64, "VOU_IMGB layout");
static_assert(offsetof(VOU_IMGB, bitDepth) == 68, "VOU_IMGB layout");

// Describes the contiguous NV12 picture at data (width x height) in img.
void SetVouImgbNV12(VOU_IMGB* img, uint8_t* data, int width, int height);

class CAIScalerTestPeer;

// The process-wide scaler state. Created on first use, deleted by the
// control manager when it is destroyed.
class CAIScaler {
public:
    static CAIScaler* GetInstance();
    // Releases the library if it still has users and frees the object.
    static void DeleteInstance();

    void SetEventHandler(KMRScalerListener* listener);
    // Adds a user of the library for channel; the first user starts the
    // "Load AI Scaler lib" task, which tells the listener when it ends
    // (ScalerEventHandler(channel, 0), also when loading failed). Returns at
    // once.
    void LoadAIScalerLib(int channel);
    // Drops one user (or cancels a pending load); the last one releases the
    // library.
    void UnloadAIScalerLib();
    // As above for the use that channel asked for: a channel whose load
    // failed, or that never loaded, drops nothing, so it cannot close the
    // library under the channels that do use it.
    void UnloadAIScalerLib(int channel);
    // Negotiated model 0, scaling factor 15 (not set).
    void ResetAIScaler();

    // Letters of the local supported-model mask, or null while the library
    // is not loaded. Owned by the scaler. Takes no scaler mutex, so the
    // listener may call it from ScalerEventHandler.
    char* GetSupportedVersion();
    // Negotiates the model with the far end's letters; true when a common
    // model was found (it becomes the current version).
    bool SetCurrentVersion(const char* farVersion);
    int GetCurrentVersion();

    // Code 1 when factor x 100 rounds to 200, else 0. Pass AI_SCALE_FACTOR
    // values to the other overload: a plain int converts to float here.
    void SetCurrentScalingFactor(float factor);
    void SetCurrentScalingFactor(AI_SCALE_FACTOR factor);
    // Writes the current factor as one letter and a terminating 0 into out
    // (2 bytes). Takes no scaler mutex.
    bool GetCurrentScalingFactor(char* out);

    static float ConvertScaleFactorEnumToFloat(AI_SCALE_FACTOR factor);
    static AI_SCALE_FACTOR ConvertScaleFactorFloatToEnum(float factor);
    // Letter coding in place: hex digit d <-> letter 'A' + d.
    static bool ConvertHexToAlphabet(char* text);
    static bool ConvertAlphabetToHex(char* text, int length);

    // Factors the negotiated model offers for a width x height picture.
    std::vector<float> GetSupportedScalingFactors(int width, int height, bool up);

private:
    friend class CAIScalerTestPeer;
    friend class CAIScalerBase;

    CAIScaler();
    ~CAIScaler();
    CAIScaler(const CAIScaler&) = delete;
    CAIScaler& operator=(const CAIScaler&) = delete;

    static int TaskLoadLib(void* scaler);
    // Run by the load task before it takes the mutex; null in the engine.
    // Lets a test hold a load pending.
    static std::atomic<void (*)()> s_pfnLoadTaskStart;
    void ReleaseLibLocked();
    void CountUseLocked(int channel);
    void CancelPendingLocked(int channel);
    void WaitLoadTaskEnd();
    char* BuildSupportedVersion();
    // Sets the factor of the existing object; never creates one (the
    // down-scaler is released also during the control manager's teardown).
    static void SetScalingFactorIfPresent(AI_SCALE_FACTOR factor);

    QOZHANDLE m_hMutex;       // guards loading, unloading and the user count
    QOZHANDLE m_hLoadTask;    // the last "Load AI Scaler lib" task; -1 = none
    QOZHANDLE m_hLoadEnded;   // set by the load task as its last act
    bool m_bLoadPending;      // a load task has not yet done its work
    bool m_bLoadCancelled;    // the pending task must not load
    uint16_t m_nUserCount;    // users of the loaded library
    KMRScalerListener* m_pListener;
    int m_nChannel;           // the first channel waiting for the load event
    std::vector<int> m_waitingChannels;  // further channels waiting for it
    uint16_t m_channelUses[KMR_MAX_CHANNEL];  // counted uses per channel

    std::atomic<char*> m_pSupportedVersion;  // cached letters, built once
    QOZHANDLE m_hVersionMutex;               // serialises building the cache

    std::atomic<int> m_currentVersion;
    std::atomic<int> m_currentScalingFactor;
};

// Shared part of the two wrappers: one library scaler instance and the mutex
// that serialises its set-up, processing and release. No virtual operations.
class CAIScalerBase {
public:
    // True when an instance is ready for pictures of this input size; an
    // instance made for another size is released and a new one made.
    bool Init(int width, int height);
    // The library's result, 0 for success; 1 when the library is not loaded
    // or the pictures do not fit the instance.
    int Process(VOU_IMGB* in, VOU_IMGB* out);
    bool Deinit();

protected:
    enum Direction { DIRECTION_UP, DIRECTION_DN };
    explicit CAIScalerBase(Direction direction);
    ~CAIScalerBase();
    CAIScalerBase(const CAIScalerBase&) = delete;
    CAIScalerBase& operator=(const CAIScalerBase&) = delete;

    bool HasInstance();

private:
    const char* Name() const;
    bool KeepOrReleaseInstance(int width, int height);
    bool CreateInstance(int32_t* record);
    void DeinitInstanceLocked();
    bool FitsInstance(const VOU_IMGB* in, const VOU_IMGB* out) const;
    void DropStaleInstanceLocked();

    const Direction m_direction;
    QOZHANDLE m_hMutex;
    void* m_pHandle;          // the library's scaler instance; null when none
    uint32_t m_nGeneration;   // library load the instance belongs to
    int m_nWidth;             // input size the instance was made for
    int m_nHeight;
};

// Doubles the width and height of a decoded far-end picture.
class CAIScalerUp : public CAIScalerBase {
public:
    CAIScalerUp();
    ~CAIScalerUp();
};

// Halves the width and height of a captured picture before encoding.
class CAIScalerDn : public CAIScalerBase {
public:
    static CAIScalerDn* CreateAIScalerDnInstance();
    CAIScalerDn();
    ~CAIScalerDn();
};

#endif  // VIREO_AISCALER_H
