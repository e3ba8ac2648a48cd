// The client-side callbacks both fronts give the engine, and what they heard.
#ifndef TOOLS_CALL_CALLRECORD_H
#define TOOLS_CALL_CALLRECORD_H

#include <string>

struct CallCodecEntry {
    const char* option;
    const char* name;  // the client's codec name
    int type;          // _KMR_CODEC_TYPE
    int payloadType;
    int width, height;  // usual call size
    int profile, level, constraintInfo;  // as the session description gives them
};
const CallCodecEntry* CallFindCodec(const std::string& option);

void CallRecordStart(int codecType, const std::string& logPath);
void CallRecordStop();
void CallRecordEvent(int event);
void CallRecordLocalFrame(unsigned int size, const unsigned char* data);
void CallRecordRemoteEnabled();  // the remote stream is recorded from now on
void CallRecordRemoteFrame();
void CallRecordLogLine(const char* line);

#endif  // TOOLS_CALL_CALLRECORD_H
