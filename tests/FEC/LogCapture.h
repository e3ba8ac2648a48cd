// The FEC tests use the shared test helpers under the name they grew up with.
#ifndef VE_TESTS_FEC_LOGCAPTURE_H
#define VE_TESTS_FEC_LOGCAPTURE_H

#include "VeTestSupport.h"

namespace fectest = vetest;

#endif  // VE_TESTS_FEC_LOGCAPTURE_H
