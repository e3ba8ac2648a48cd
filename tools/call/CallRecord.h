// The client-side callbacks both fronts give the engine, and what they heard.
#ifndef TOOLS_CALL_CALLRECORD_H
#define TOOLS_CALL_CALLRECORD_H

#include <string>

#include "CallCodecs.h"

void CallRecordStart(int codecType, const std::string& logPath);
void CallRecordStop();
void CallRecordEvent(int event);
void CallRecordLocalFrame(unsigned int size, const unsigned char* data);
void CallRecordRemoteEnabled();  // the remote stream is recorded from now on
void CallRecordRemoteFrame();
void CallRecordLogLine(const char* line);

#endif  // TOOLS_CALL_CALLRECORD_H
