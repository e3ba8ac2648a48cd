// The AI scaling library: 2x up-scaling and half-size down-scaling of NV12
// pictures. The engine never links it; it opens the file "zuvavivudoz.so" at
// run time and resolves these functions by name.
//
// Picture sizes are checked against the instance's create record before a
// picture is touched; a call that does not fit returns a negative error.
#ifndef AISCALER_AISCALERLIB_H
#define AISCALER_AISCALERLIB_H

#include <stdint.h>

#include <map>
#include <utility>
#include <vector>

// Picture descriptor (72 bytes): two planes of one NV12 picture.
struct vo_image {
    int32_t width[3];
    int32_t height[3];
    int32_t stride[3];
    int32_t reserved;
    uint8_t* plane[3];
    int32_t colorFormat;  // 3: NV12
    int32_t bitDepth;     // 8
};

// Model number -> pairs of resolution codes (source, target).
typedef std::map<int, std::vector<std::pair<uint32_t, uint32_t>>> vo_model_table;

// Create record indexes.
enum {
    VO_REC_MODE = 0,
    VO_REC_IN_WIDTH = 1,
    VO_REC_IN_HEIGHT = 2,
    VO_REC_OUT_WIDTH = 3,
    VO_REC_OUT_HEIGHT = 4,
    VO_REC_FORMAT = 10,
    VO_REC_MODEL = 11,
    VO_REC_SIZE = 12,
};

// Errors.
enum {
    VO_OK = 0,
    VO_ERR_ARGUMENT = -1,
    VO_ERR_NOT_INITIALISED = -2,
    VO_ERR_PICTURE = -3,
    VO_ERR_STALE = -4,
    VO_ERR_NO_ENVIRONMENT = -5,
};

extern "C" {
void vo_initialize_environment(void);
void vo_release_environment(void);
const vo_model_table* vo_getsupported_model(void);

void* vod_api_create(const int32_t* record, int32_t* error);
int32_t vod_api_init(const int32_t* record, void* instance);
int32_t vod_api_process(void* instance, vo_image* in, vo_image* out);
void vod_api_deinit(void* instance);
void vod_get_version(float* version);

void* vou_api_create(const int32_t* record, int32_t* error);
int32_t vou_api_init(const int32_t* record, void* instance);
int32_t vou_api_process(void* instance, vo_image* in, vo_image* out);
void vou_api_deinit(void* instance);
int32_t vou_api_set_config(void* instance, const void* config);
void vou_get_version(float* version);

// ---- Test controls (never resolved by the engine) ------------------------
struct aiscaler_test_stats {
    int initEnvironmentCalls;
    int releaseEnvironmentCalls;
    int liveInstances;
    int createCalls;
    int processCalls;
    // A release of the environment while a process call was running.
    int releaseDuringProcess;
    int32_t lastUpRecord[VO_REC_SIZE];
    int32_t lastDnRecord[VO_REC_SIZE];
};
// Default table {1: [(1,2), (2,4)]}, no injected errors, counters zero.
void aiscaler_test_reset(void);
void aiscaler_test_set_models(const vo_model_table* table);
// Non-zero values make the next creates / inits fail with that error; a
// create failure with nullInstance 0 still hands out an instance.
void aiscaler_test_fail_create(int32_t error, int nullInstance);
void aiscaler_test_fail_init(int32_t error);
void aiscaler_test_get_stats(aiscaler_test_stats* out);
}

#endif  // AISCALER_AISCALERLIB_H
