// The client-call mark of each thread.
#include "ClientCall.h"

namespace {
thread_local int t_clientCallDepth = 0;
}  // namespace

CClientCallScope::CClientCallScope() { ++t_clientCallDepth; }

CClientCallScope::~CClientCallScope() { --t_clientCallDepth; }

bool IsInClientCall() { return t_clientCallDepth > 0; }
