// The files through which the two sides of a call meet and report: text of
// key=value lines, written whole.
#ifndef TOOLS_CALL_CALLFILES_H
#define TOOLS_CALL_CALLFILES_H

#include <map>
#include <string>

typedef std::map<std::string, std::string> CallValues;

CallValues CallParseValues(const std::string& text);
// False when the file cannot be read (not there yet).
bool CallReadValues(const std::string& path, CallValues* values);
// Waits (polling the host's clock, bounded) until the file can be read.
bool CallWaitForValues(const std::string& path, int timeoutMs, CallValues* values);
// The number behind key; fallback when there is none.
long CallNumberOf(const CallValues& values, const char* key, long fallback = 0);
// Written under a temporary name and renamed, so a reader never sees half.
bool CallWriteFile(const std::string& path, const std::string& text);

#endif  // TOOLS_CALL_CALLFILES_H
