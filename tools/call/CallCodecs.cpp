#include "CallCodecs.h"

namespace {

// H.264: constrained baseline, level 3.1; H.265: Main, level 3.1 (level_id
// 93); H.263: profile 0 is sent as 1, the lowest value the session records
// take. QCIF is the call size of the old codecs.
constexpr CallCodecEntry kCodecs[] = {
    {"h264", "H264", kCallCodecH264, 105, 480, 640, 66, 31, 224, "H264"},
    {"h265", "H265", kCallCodecH265, 98, 480, 640, 1, 93, 1, "H265"},
    {"h263p", "H263PLUS", kCallCodecH263Plus, 103, 176, 144, 1, 10, 1, "H263-1998"},
    {"h263", "H263", kCallCodecH263, 34, 176, 144, 1, 10, 1, "H263"},
};

}  // namespace

const CallCodecEntry* CallFindCodec(const std::string& option) {
    for (const CallCodecEntry& c : kCodecs) {
        if (option == c.option) return &c;
    }
    return nullptr;
}
