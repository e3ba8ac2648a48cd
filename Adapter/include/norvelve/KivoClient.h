// The client's three callbacks: its event listener, its recording handler
// and its log-dump handler.
#ifndef NORVELVE_KIVOCLIENT_H
#define NORVELVE_KIVOCLIENT_H

#include <string>

// The client's event listener. The adapter calls notify only; the virtual
// destructor takes the two slots in front of it.
class KivoEventListener {
public:
    virtual ~KivoEventListener() {}
    virtual void notify(int imsSessionId, int eventId, int p1, int p2) = 0;
};

typedef void (*KivoRecordingHandler)(int imsSessionId, unsigned int tickMs, unsigned int size,
                                     unsigned char* data);
typedef void (*KivoLogDumpHandler)(std::string line);

#endif  // NORVELVE_KIVOCLIENT_H
