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
// Written under a temporary name and renamed, so a reader never sees half.
bool CallWriteFile(const std::string& path, const std::string& text);

#endif  // TOOLS_CALL_CALLFILES_H
