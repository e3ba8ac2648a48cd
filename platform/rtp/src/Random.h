// Unpredictable values (SSRC, first sequence number, time stamp offset) from
// the operating system's CSPRNG.
#ifndef RTP_SRC_RANDOM_H
#define RTP_SRC_RANDOM_H

#include <cstdint>

namespace rtpstack {

uint32_t RandomU32();

}  // namespace rtpstack

#endif  // RTP_SRC_RANDOM_H
