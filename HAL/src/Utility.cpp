// Process-wide utility functions (the GPU clock hints are in GPUClock.cpp).
#include "Utility.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "feature/NvlNativeFeature.h"
#include "properties/properties.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

// Stays 0 until SetBinaryType has run, so an earlier reader takes the build for a non-engineering
// one.
std::atomic<int> g_engBinary{0};

namespace {

// Written at start-up and when a session's QoS record is applied, read from
// every thread.
std::atomic<int> operatorMode{0};

bool StartsWith(const char* text, const char* prefix) {
    // Only as many characters as the prefix has are compared, so "mt6789" starts with "mt", while
    // an empty text matches nothing but an empty prefix.
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool Equals(const char* text, const char* other) { return strcmp(text, other) == 0; }

// A property read as a decimal number, as atoi would read it but without its
// undefined overflow: 0 when unset or not a number, clamped to int.
int ReadIntProperty(const char* key, char (&value)[PROPERTY_VALUE_MAX]) {
    property_get(key, value, "");
    long number = strtol(value, nullptr, 10);
    // Where long has 64 bits, "3000000000" gives 2147483647 here. Where it has 32, strtol has
    // already clamped the number and neither test holds.
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

struct OperatorCode {
    const char* code;
    int mode;
};

// Codes are matched whole and in upper case. Some share a mode, such as QRG and QRH with 6, so a
// mode cannot be turned back into one code. The mode tests below and the preview renderer compare
// against these numbers, so renumbering a row changes their answers.
const OperatorCode kOperatorCodes[] = {
    {"QRA", 1}, {"QRB", 2}, {"QRD", 3},  {"QRE", 4},  {"QRF", 5},   {"QRG", 6},
    {"QRH", 6}, {"QRK", 9}, {"QRL", 9}, {"QRJ", 16}, {"QRP", 33}, {"QRM", 116},
    {"QRN", 121},
};

// Products of the one device family whose camera uses continuous-picture
// autofocus.
const char* const kContPictureAFProducts[] = {
    "verla",      "verla_lite", "verla_plus", "verla_pro",
    "verla_max",  "verla_neo",  "verla_go",   "verla_ultra",
};

}  // namespace

// The chip name is asked first and can settle only the Unisoc case; everything else follows from
// ro.boot.hardware, where "qcom" must match whole and the others by prefix. Unset or unknown names
// end as KMR_BOARD_OWN.
int getTargetBoard() {
    char value[PROPERTY_VALUE_MAX];
    property_get("ro.hardware.chipname", value, "");
    VE_LOG(3, "chipname (%s)", value);
    if (StartsWith(value, "unisoc")) return KMR_BOARD_UNISOC;

    property_get("ro.boot.hardware", value, "");
    VE_LOG(3, "getTargetBoard (%s)", value);
    if (Equals(value, "qcom")) return KMR_BOARD_QUALCOMM;
    if (StartsWith(value, "voltra")) return KMR_BOARD_OWN;
    if (StartsWith(value, "mt")) return KMR_BOARD_MEDIATEK;
    if (StartsWith(value, "t5q2") || StartsWith(value, "ums")) return KMR_BOARD_UNISOC;
    return KMR_BOARD_OWN;
}

// Takes any number, including ones outside the table; the last store wins over what
// setOpxOperatorMode found.
void setOperatorMode(int mode) { operatorMode.store(mode); }

int getOperatorMode() { return operatorMode.load(); }

void setOpxOperatorMode() {
    char sales[PROPERTY_VALUE_MAX];
    char code[PROPERTY_VALUE_MAX];
    property_get("ro.opx.sales_code", sales, "");
    // The network customisation code wins; the sales code stands in for it.
    property_get("ro.opx.pwznw_code", code, sales);
    // A code without a row leaves the mode as it was instead of setting it back to 0. With only
    // the sales code set, to "QRG", the mode becomes 6.
    for (const OperatorCode& row : kOperatorCodes) {
        if (Equals(code, row.code)) {
            operatorMode.store(row.mode);
            break;
        }
    }
    VE_LOG(3, "operation code(%s) opmode(%d)", code, operatorMode.load());
}

bool isSoftPhone() {
    const char* type = NvlNativeFeature_getString("OpxFeature_IMS_ConfigMdmnType");
    VE_LOG(3, "devicetype(%s)", type ? type : "");
    // A null string from the feature lookup counts as not a soft phone.
    return type != nullptr && Equals(type, "Softphone");
}

bool isSurfaceLandscapeForPortraitPosition() {
    // Loaded once, so that all four comparisons judge the same value even if another thread stores
    // a new mode meanwhile.
    int mode = operatorMode.load();
    return mode == 4 || mode == 5 || mode == 6 || mode == 121;
}

int isEnabledAutoRotation() {
    char value[PROPERTY_VALUE_MAX];
    property_get("ril.ims.rotation", value, "");
    VE_LOG(3, "rotationState(%s)", value);
    // The result is not the property's own digit: "0" becomes 1 because 0 is kept for following
    // the device, and "1" and "3" become 4 and 2.
    if (Equals(value, "0") || Equals(value, "false")) return 1;  // portrait
    if (Equals(value, "1")) return 4;                            // landscape
    if (Equals(value, "2")) return 3;                            // portrait, upside down
    if (Equals(value, "3")) return 2;                            // landscape, other side
    return 0;                                                    // follows the device
}

bool isSupportedContPictureAF() {
    char value[PROPERTY_VALUE_MAX];
    property_get("ro.product.name", value, "");
    for (const char* product : kContPictureAFProducts) {
        // The whole name has to match, so a new variant needs its own row in the table.
        if (Equals(value, product)) {
            VE_LOG(3, "support(%s)", value);
            return true;
        }
    }
    return false;
}

bool isBrisor() {
    char value[PROPERTY_VALUE_MAX];
    property_get("ro.product.name", value, "");
    if (!StartsWith(value, "brisor")) return false;
    VE_LOG(3, "(%s)", value);
    return true;
}

int setDebugLevel() {
    char debuggable[PROPERTY_VALUE_MAX];
    char bootLevel[PROPERTY_VALUE_MAX];
    property_get("ro.debuggable", debuggable, "");
    // The default is neither of the two codes that raise the level, so an unset boot level gives 2
    // unless ro.debuggable is "1".
    property_get("ro.boot.debug_level", bootLevel, "0x4f4c");
    int level = 2;
    if (Equals(debuggable, "1") || Equals(bootLevel, "0x494d") || Equals(bootLevel, "0x4948")) {
        level = 4;
    }
    VE_LOG_HOOK("log level (%d) (%s) (%s)", level, debuggable, bootLevel);
    return level;
}

int GetTemperatureLevel() {
    char value[PROPERTY_VALUE_MAX];
    // An unset property reads as 0 and cannot be told from a real level 0.
    return ReadIntProperty("sys.thrm.level", value);
}

int GetDumpPropertyValue() {
    char value[PROPERTY_VALUE_MAX];
    int bits = ReadIntProperty("nvl.ims.videoengine.dumps", value);
    VE_LOG(3, "Int : nvl.ims.videoengine.dumps(%d)", bits);
    // A negative number would switch on every dump of call content at once.
    return bits < 0 ? 0 : bits;
}

char* MakeDynamicDumpDirectory(char* path, size_t size) {
    static const char kFallback[] = "/sdcard/";
    if (path == nullptr) return nullptr;
    // The minimum counts the terminating zero: 30 bytes are enough, 29 are refused. The shorter
    // fallback path then fits as well.
    if (size < KMR_DUMP_PATH_MIN) {
        if (size > 0) path[0] = '\0';
        VE_LOG(1, "[F#]dump path buffer too small (%zu)", size);
        return nullptr;
    }
    // Cleared first so that an old EEXIST is not taken for this call's result, and copied right
    // after the call because logging may change it.
    errno = 0;
    int created = QOZDirectoryCreate(KMR_DUMP_DIRECTORY);
    int error = errno;
    // EEXIST means the directory is there from an earlier run, so it is used like a new one.
    if (created == 0 && error != EEXIST) {
        VE_LOG(3, "New Directory Creation failed (%d) so use existing directory", error);
        memcpy(path, kFallback, sizeof(kFallback));
    } else {
        VE_LOG(3, "New Directory Created successfully : Status %d", error);
        memcpy(path, KMR_DUMP_DIRECTORY, KMR_DUMP_PATH_MIN);
    }
    return path;
}

char* MakeDynamicDumpDirectory(char* path) { return MakeDynamicDumpDirectory(path, KMR_DUMP_PATH_MIN); }

void SetBinaryType() {
    char value[PROPERTY_VALUE_MAX];
    property_get("ro.build.type", value, "");
    // Both build types give 1; "user" or an unset property gives 0.
    g_engBinary.store(Equals(value, "eng") || Equals(value, "userdebug") ? 1 : 0);
    VE_LOG(3, "[Kivo] build_type: %s, g_engBinary: %d\n", value, g_engBinary.load());
}

bool IsAIScalerForQvgaEnabled() {
    int mode = operatorMode.load();
    // These are the modes of QRA, QRB and QRD; the start value 0 gives false.
    return mode == 1 || mode == 2 || mode == 3;
}
