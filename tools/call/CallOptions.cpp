/*
 * Turns command-line words into a CallOptions record and refuses bad ones with a one-line reason.
 * A single table ties an option's name to its kind, its limits and the field it fills, and both
 * the parser and the help text are driven by it. CallParseOptions judges a value by itself;
 * CallCheckOptions must run after it, since it relies on those limits while it compares options
 * with each other and fills in a missing picture size. The helpers at the end read a finished
 * record or decode base64, and the parameter-set check uses that same decoder.
 */
#include "CallOptions.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "CallCodecs.h"

namespace {

// One option: a whole number in a range, a word from a list, a switch of 0
// or 1, or free text; the help line is made from the same entry.
// Who gives an option: each side of a twin call on its own (run-call.sh
// sets these), both sides of a call alike, or a side that faces another
// program.
enum class Scope { kSide, kCall, kFarProgram };

// Exactly one of `number`, `text` and `flag` is non-null, and Apply and the help tell the kind of
// option by which one it is. `min` and `max` count for numbers only, `choices` for text only. The
// four builders below keep this rule, so add entries through them.
struct OptionSpec {
    const char* name;
    const char* value;  // what the help shows as the value
    const char* help;
    Scope scope;
    int CallOptions::*number;
    int min, max;
    std::string CallOptions::*text;
    const char* choices;  // "a|b|c"; null: any text
    bool CallOptions::*flag;
};

OptionSpec Number(const char* name, int min, int max, int CallOptions::*field, const char* help,
                  Scope scope = Scope::kCall) {
    return OptionSpec{name, "N", help, scope, field, min, max, nullptr, nullptr, nullptr};
}
OptionSpec Word(const char* name, const char* choices, std::string CallOptions::*field, const char* help,
                Scope scope = Scope::kCall) {
    return OptionSpec{name, choices, help, scope, nullptr, 0, 0, field, choices, nullptr};
}
OptionSpec Text(const char* name, const char* value, std::string CallOptions::*field, const char* help,
                Scope scope = Scope::kCall) {
    return OptionSpec{name, value, help, scope, nullptr, 0, 0, field, nullptr, nullptr};
}
OptionSpec Switch(const char* name, bool CallOptions::*field, const char* help) {
    return OptionSpec{name, "0|1", help, Scope::kCall, nullptr, 0, 0, nullptr, nullptr, field};
}

// Built on the first call and kept until the program ends, so the pointers FindSpec hands out stay
// valid. The order here is the order of the help lines.
const std::vector<OptionSpec>& Specs() {
    static const std::vector<OptionSpec> specs = {
        Text("--name", "NAME", &CallOptions::name, "this side's name", Scope::kSide),
        Text("--peer", "NAME", &CallOptions::peer, "the twin ve_call to meet through --dir", Scope::kSide),
        Text("--dir", "DIR", &CallOptions::dir, "folder of the call's files", Scope::kSide),
        Word("--camera", "front|back", &CallOptions::camera, "the camera this side sends", Scope::kSide),
        Text("--summary-file", "FILE", &CallOptions::summaryFile, "write the summary there, not to stdout", Scope::kSide),
        Number("--seconds", 1, 3600, &CallOptions::seconds, "length of the call"),
        Word("--codec", "h264|h265|h263p|h263", &CallOptions::codec, "codec of both directions"),
        Word("--direction", "sendrecv|sendonly|recvonly", &CallOptions::direction, "what this side does"),
        Number("--width", 96, 4096, &CallOptions::width, "picture width (with --height; default: the codec's)"),
        Number("--height", 96, 4096, &CallOptions::height, "picture height"),
        Number("--fps", 1, 60, &CallOptions::fps, "frames per second"),
        Number("--bitrate", 32000, 20000000, &CallOptions::bitrate, "negotiated bit rate, bit/s"),
        Switch("--srtp", &CallOptions::srtp, "SRTP and SRTCP with keys made for this call"),
        Number("--rekey-every", 0, 3600, &CallOptions::rekeyEvery, "new SRTP keys on both sides every N s (0: never)"),
        Number("--drop-every", 0, 1000, &CallOptions::dropEvery, "withhold every N-th received media packet (0: none)"),
        Switch("--dump-pictures", &CallOptions::dumpPictures, "keep the last far-end and preview pictures as PGM"),
        Word("--front", "adapter|engine", &CallOptions::front, "drive the session functions or the engine object"),
        Number("--log-level", 0, 4, &CallOptions::logLevel, "engine log level (engine object front)"),
        Text("--local-ip", "ADDR", &CallOptions::localIp, "address the far end sends to", Scope::kFarProgram),
        Number("--local-port", 0, 65534, &CallOptions::localPort, "even RTP port the far end sends to, RTCP on the next (0: any)",
               Scope::kFarProgram),
        Text("--remote-ip", "ADDR", &CallOptions::remoteIp, "address of another program at the far end", Scope::kFarProgram),
        Number("--remote-port", 0, 65534, &CallOptions::remotePort, "its even RTP port, RTCP on the next", Scope::kFarProgram),
        Number("--send-pt", 0, 127, &CallOptions::sendPayloadType, "payload type sent (default: the codec's)"),
        Number("--recv-pt", 0, 127, &CallOptions::recvPayloadType, "payload type received (default: the codec's)"),
        Number("--cvo-id", 0, 14, &CallOptions::cvoId, "header-extension id of CVO, 1 to 14 (0: CVO off)"),
        Text("--sprop-parameter-sets", "B64,B64", &CallOptions::spropParameterSets,
             "H.264 SPS and PPS of the far end, out of band", Scope::kFarProgram),
        Text("--sprop-vps", "B64", &CallOptions::spropVps, "H.265 VPS of the far end, out of band", Scope::kFarProgram),
        Text("--sprop-sps", "B64", &CallOptions::spropSps, "H.265 SPS of the far end", Scope::kFarProgram),
        Text("--sprop-pps", "B64", &CallOptions::spropPps, "H.265 PPS of the far end", Scope::kFarProgram),
        Text("--make-pictures", "FILE", &CallOptions::makePictures,
             "write the camera's pictures (NV12) for another sender, then stop", Scope::kFarProgram),
    };
    return specs;
}

const OptionSpec* FindSpec(const std::string& name) {
    for (const OptionSpec& s : Specs()) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

// Compares whole words, so "h263" does not match "h263p", and an empty value matches nothing in a
// list without empty words.
bool InChoices(const char* choices, const std::string& value) {
    std::istringstream words(choices);
    for (std::string w; std::getline(words, w, '|');) {
        if (w == value) return true;
    }
    return false;
}

std::string ChoiceList(const char* choices) {
    std::string list;
    for (const char* c = choices; *c; ++c) list += *c == '|' ? std::string(", ") : std::string(1, *c);
    return list;
}

// Takes plain digits only: a sign, a space or a trailing letter is refused, which strtol alone
// would let through. "007" gives 7, "-5" fails at the minus. `*out` is written only on success, so
// a refused value leaves the field as it was.
bool ParseNumber(const std::string& text, int min, int max, int* out) {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    errno = 0;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    // Ten digits can still exceed a 32-bit long: for 9999999999 strtol then reports ERANGE through
    // errno, and with a 64-bit long the comparison with `max` refuses it. strtol does not reset
    // errno itself, hence the zero set before the call.
    if (errno != 0 || v < min || v > max) return false;
    *out = static_cast<int>(v);
    return true;
}

// Checks one value by the kind of its entry and stores it through the member pointer. On refusal
// the record is unchanged and `why` names the option, the value and what would be accepted.
bool Apply(const OptionSpec& s, const std::string& value, CallOptions* o, std::string* why) {
    const std::string head = std::string(s.name) + " " + (value.empty() ? "''" : value) + ": ";
    if (s.number) {
        if (ParseNumber(value, s.min, s.max, &(o->*s.number))) return true;
        *why = head + "must be a whole number from " + std::to_string(s.min) + " to " + std::to_string(s.max);
        return false;
    }
    if (s.flag) {
        if (value == "0" || value == "1") {
            o->*s.flag = value == "1";
            return true;
        }
        *why = head + "must be 0 or 1";
        return false;
    }
    if (s.choices && !InChoices(s.choices, value)) {
        *why = head + "must be one of " + ChoiceList(s.choices);
        return false;
    }
    // Only free text gets here empty, as a word list has already refused it. The later checks read
    // an empty string as "not given", so an explicit empty value must not pass for one.
    if (value.empty()) {
        *why = std::string(s.name) + ": must not be empty";
        return false;
    }
    o->*s.text = value;
    return true;
}

}  // namespace

// Reads from argv[1] on and stops at the first wrong option, with the earlier ones already stored.
// An option given twice keeps its last value. The help and check switches take no value, so they
// are handled before the table lookup; they only set a field and the reading goes on, so a bad
// option after --help still makes the parse fail.
bool CallParseOptions(int argc, const char* const* argv, CallOptions* o, std::string* why) {
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--help" || key == "-h") {
            o->help = 1;
            continue;
        }
        if (key == "--help-call") {
            o->help = 2;
            continue;
        }
        if (key == "--check") {
            o->check = true;
            continue;
        }
        const OptionSpec* spec = FindSpec(key);
        if (!spec) {
            *why = key + ": unknown option (--help lists them)";
            return false;
        }
        if (i + 1 >= argc) {
            *why = key + ": needs a value (" + spec->value + ")";
            return false;
        }
        // Stepping `i` here consumes the value, so the loop does not read it as the next option.
        if (!Apply(*spec, argv[++i], o, why)) return false;
    }
    return true;
}

std::string CallOptionsHelp(bool callOnly) {
    const CallOptions defaults;
    std::ostringstream out;
    for (const OptionSpec& s : Specs()) {
        if (callOnly && s.scope != Scope::kCall) continue;
        std::string left = std::string("  ") + s.name + " " + s.value;
        // Pads the name and value to a common column: "  --fps N" has 9 characters and grows to
        // 40. The size test matters because resize would cut a longer one short.
        if (left.size() < 40) left.resize(40, ' ');
        out << left << " " << s.help;
        // A help text that tells its default itself (a default that depends on the codec).
        const bool toldInHelp = std::strstr(s.help, "default") != nullptr;
        // A zero default means "none" or "any", which the help text says.
        if (!toldInHelp && s.number && defaults.*s.number != 0) out << " (default " << defaults.*s.number << ")";
        // A switch shows its default even when it is 0, unlike a number, because 0 here means off
        // and not "none" or "any".
        if (!toldInHelp && s.flag) out << " (default " << (defaults.*s.flag ? 1 : 0) << ")";
        if (!toldInHelp && s.text && !(defaults.*s.text).empty()) out << " (default " << defaults.*s.text << ")";
        out << "\n";
    }
    return out.str();
}

namespace {

// Sizes the H.263 baseline picture header can name (sub-QCIF left out: its
// frame band is narrower than the coding blocks and seldom reads back).
bool H263StandardSize(int w, int h) {
    const int sizes[][2] = {{176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
    for (const auto& s : sizes) {
        if (w == s[0] && h == s[1]) return true;
    }
    return false;
}

// Changes the record as well as checking it: a size left at 0x0 becomes the codec's own. The entry
// found is used without a null test, so every word that --codec accepts must have one in the codec
// table.
bool CheckSize(CallOptions* o, std::string* why) {
    // True when just one of the two is zero: --width 640 alone compares false with true and is
    // refused.
    if ((o->width == 0) != (o->height == 0)) {
        *why = "--width and --height go together";
        return false;
    }
    const CallCodecEntry* codec = CallFindCodec(o->codec);
    if (o->width == 0) {
        o->width = codec->width;
        o->height = codec->height;
    }
    // From here on the size is final, so a codec's default passes through the same limits as a
    // size from the command line.
    const std::string size = std::to_string(o->width) + "x" + std::to_string(o->height);
    if (o->codec == "h263" && !H263StandardSize(o->width, o->height)) {
        *why = "--codec h263 " + size + ": H.263 takes 176x144, 352x288, 704x576 or 1408x1152";
        return false;
    }
    if (o->codec == "h263p" && (o->width % 4 || o->height % 4 || o->width > 2048 || o->height > 1152)) {
        *why = "--codec h263p " + size + ": H.263+ takes multiples of 4 up to 2048x1152";
        return false;
    }
    // The H.263 branches have already demanded more than this, so it decides for H.264 and H.265.
    // 4:2:0 chroma has half the luma's width and height, which an odd size such as 641x480 cannot
    // give in whole samples.
    if (o->width % 2 || o->height % 2) {
        *why = "--width/--height " + size + ": must be even (4:2:0 pictures)";
        return false;
    }
    return true;
}

// Zero passes as "not given". 5004 is accepted, 5005 is odd and 1022 is too low. The table's upper
// limit of 65534 leaves 65535 for RTCP.
bool CheckPort(const char* option, int port, std::string* why) {
    if (port == 0 || (port % 2 == 0 && port >= 1024)) return true;
    *why = std::string(option) + " " + std::to_string(port) + ": must be an even port from 1024 (RTCP takes the next)";
    return false;
}

// Zero passes as "use the codec's type". An RTP packet's second byte holds the marker bit above
// the payload type, so with the marker set 72 becomes 128 + 72 = 200 and 76 becomes 204, the range
// of the RTCP packet types.
bool CheckPayloadType(const char* option, int pt, std::string* why) {
    if (pt == 0 || (pt != 20 && (pt < 72 || pt > 76))) return true;
    *why = std::string(option) + " " + std::to_string(pt) + ": " +
           (pt == 20 ? "20 is the keep-alive's payload type" : "72 to 76 would read as RTCP");
    return false;
}

bool CheckFarEnd(CallOptions* o, std::string* why) {
    const bool twin = !o->peer.empty();
    // Equal means both far ends were given or neither was. Past this test exactly one is set, so
    // the checks below can go by `twin` alone.
    if (twin == (o->remotePort != 0)) {
        *why = twin ? "--peer and --remote-port: give one far end, a twin ve_call or another program"
                    : "no far end: give --peer (a twin ve_call) or --remote-port (another program)";
        return false;
    }
    if (twin && (o->peer == o->name)) {
        *why = "--peer " + o->peer + ": must differ from --name";
        return false;
    }
    if (twin && o->localPort != 0) {
        *why = "--local-port: a twin call picks its own ports (use --remote-port for another program)";
        return false;
    }
    if (o->srtp && !twin) {
        *why = "--srtp 1: the keys are made for a twin ve_call (--peer); another program has no way to them";
        return false;
    }
    // For a twin both ports are 0 by now and pass; these rules bite only when another program is
    // the far end.
    return CheckPort("--local-port", o->localPort, why) && CheckPort("--remote-port", o->remotePort, why);
}

// Empty text passes as "not given", but text that decodes to no bytes, such as a lone "=", is
// refused. The decoded bytes serve this test only and are dropped.
bool CheckBase64(const char* option, const std::string& text, std::string* why) {
    std::vector<uint8_t> bytes;
    if (text.empty() || (CallDecodeBase64(text, &bytes) && !bytes.empty())) return true;
    *why = std::string(option) + ": not base64";
    return false;
}

bool CheckParameterSets(const CallOptions& o, std::string* why) {
    const bool h265Sets = !o.spropVps.empty() || !o.spropSps.empty() || !o.spropPps.empty();
    if (!o.spropParameterSets.empty() && o.codec != "h264") {
        *why = "--sprop-parameter-sets: H.264 only (H.265 takes --sprop-vps, --sprop-sps, --sprop-pps)";
        return false;
    }
    if (h265Sets && o.codec != "h265") {
        *why = "--sprop-vps/--sprop-sps/--sprop-pps: H.265 only";
        return false;
    }
    const std::string& sets = o.spropParameterSets;
    const size_t comma = sets.find(',');
    // Demands exactly one comma: none found, or a second one after the first, is refused. The
    // split below relies on that to cut the text in two.
    if (!sets.empty() && (comma == std::string::npos || sets.find(',', comma + 1) != std::string::npos)) {
        *why = "--sprop-parameter-sets: SPS and PPS in base64, separated by one comma";
        return false;
    }
    return CheckBase64("--sprop-parameter-sets", sets.empty() ? sets : sets.substr(0, comma), why) &&
           CheckBase64("--sprop-parameter-sets", sets.empty() ? sets : sets.substr(comma + 1), why) &&
           CheckBase64("--sprop-vps", o.spropVps, why) && CheckBase64("--sprop-sps", o.spropSps, why) &&
           CheckBase64("--sprop-pps", o.spropPps, why);
}

}  // namespace

// Writing pictures needs no far end, so that job has only its size checked. Otherwise the checks
// run in a fixed order and `why` holds the first refusal. The size may already be filled in when a
// later check fails.
bool CallCheckOptions(CallOptions* o, std::string* why) {
    if (!o->makePictures.empty()) return CheckSize(o, why);
    if (!CheckFarEnd(o, why) || !CheckSize(o, why) || !CheckParameterSets(*o, why)) return false;
    if (o->rekeyEvery > 0 && !o->srtp) {
        *why = "--rekey-every " + std::to_string(o->rekeyEvery) + ": needs --srtp 1";
        return false;
    }
    // 1 lies inside the table's range of 0 to 1000, so the parser lets it through and it has to be
    // caught here.
    if (o->dropEvery == 1) {
        *why = "--drop-every 1: would withhold every packet (0: none, 2 or more)";
        return false;
    }
    return CheckPayloadType("--send-pt", o->sendPayloadType, why) &&
           CheckPayloadType("--recv-pt", o->recvPayloadType, why);
}

// The word list leaves three directions, so ruling out the opposite one-way word covers sendrecv
// too.
bool CallWantsSending(const CallOptions& o) { return o.direction != "recvonly"; }
bool CallWantsReceiving(const CallOptions& o) { return o.direction != "sendonly"; }

int CallDirectionCode(const std::string& direction) {
    if (direction == "sendonly") return 1;
    if (direction == "recvonly") return 2;
    return 3;
}

int CallRotationForSize(int width, int height) { return width > height ? 1 : 0; }

// `bits` gathers six bits per character and `count` says how many are not yet written out. In
// "TWFu", T (19) and W (22) make 12 bits, 1238; shifted right by the 4 left over that is 77, the
// byte "M". Bits pushed out at the top of `bits` were already written.
bool CallDecodeBase64(const std::string& text, std::vector<uint8_t>* bytes) {
    bytes->clear();
    uint32_t bits = 0;
    int count = 0;
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '=') --end;
    // Base64 ends in two padding signs at most, so "TQ===" is refused while "TQ==" and "TQ" both
    // pass.
    if (text.size() - end > 2) return false;
    for (size_t i = 0; i < end; ++i) {
        const char c = text[i];
        const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(table, c);
        // strchr also finds the table's closing zero, so without the second test a zero byte in
        // the text would count as value 64.
        if (!at || c == '\0') return false;
        bits = (bits << 6) | static_cast<uint32_t>(at - table);
        if ((count += 6) >= 8) {
            count -= 8;
            bytes->push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    // Groups of four, three or two characters leave 0, 2 or 4 bits over. Six left over means a
    // lone last character, too little for a byte.
    return count < 6;
}
