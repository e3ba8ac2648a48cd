// The four codecs of a call as the session description gives them.
#ifndef TOOLS_CALL_CALLCODECS_H
#define TOOLS_CALL_CALLCODECS_H

#include <string>

// The engine's codec types (_KMR_CODEC_TYPE), as the engine-object front
// checks against the engine's own header.
constexpr int kCallCodecH264 = 105;
constexpr int kCallCodecH265 = 98;
constexpr int kCallCodecH263Plus = 103;
constexpr int kCallCodecH263 = 34;

struct CallCodecEntry {
    const char* option;
    const char* name;   // the client's codec name
    int type;           // the engine's codec type (_KMR_CODEC_TYPE)
    int payloadType;    // the usual dynamic (or, for H.263, static) payload type
    int width, height;  // usual call size
    int profile, level, constraintInfo;
    const char* encodingName;  // of the RTP payload format
};

// Null for an unknown option.
const CallCodecEntry* CallFindCodec(const std::string& option);

#endif  // TOOLS_CALL_CALLCODECS_H
