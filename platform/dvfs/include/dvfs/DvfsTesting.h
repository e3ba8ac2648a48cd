// Test view of the frequency-management requests.
#ifndef DVFS_DVFSTESTING_H
#define DVFS_DVFSTESTING_H

#include <string>
#include <vector>

namespace dvfs_testing {

enum RequestKind { kCreate, kSetHint, kAcquire };

struct Request {
    RequestKind kind;
    int value;             // hint or acquire value; 0 for kCreate
    std::string clientId;  // UTF-8 client id of the client that asked
    const void* client;    // the client object
};

// Every request since the last Reset, in order.
std::vector<Request> Requests();
void Reset();
// Clients alive now.
int LiveClients();

}  // namespace dvfs_testing

#endif  // DVFS_DVFSTESTING_H
