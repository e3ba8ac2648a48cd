// The four codecs of a call as the session description gives them.
#ifndef TOOLS_CALL_CALLCODECS_H
#define TOOLS_CALL_CALLCODECS_H

#include <string>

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
