// Test controls of the platform layer: the virtual clock, allocation
// faults and failing event creations.
//
// While the virtual clock is on, QOZGetTickCount, QOZGetTimeOfDay, QOZSleep,
// timed waits on events and mutexes, and timers all follow it instead of the
// real clock. Time moves only when a test advances it.
#ifndef QOZ_QOZTESTING_H
#define QOZ_QOZTESTING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Switches the virtual clock on at startMs (tick count) and keeps the time
// of day running from the real one at the moment of the switch.
void QOZVirtualClockEnable(uint64_t startMs);
void QOZVirtualClockDisable(void);
int QOZVirtualClockIsEnabled(void);
// Moves the clock forward by ms. Timers that fall due on the way fire in
// deadline order, each at its own deadline, and every callback has returned
// before this does; sleepers and timed waits are then woken.
void QOZVirtualClockAdvance(uint64_t ms);
// Threads blocked right now in QOZSleep or in a timed wait that follows the
// virtual clock. A test waits for the thread it drives to block before it
// moves the clock, so that the thread's deadline is taken from the old time.
int QOZVirtualClockWaiters(void);
// Sleeps and timed waits on the virtual clock begun so far, each counted
// once its deadline is fixed. A test that moves the clock and then waits for
// this to grow knows that the thread it drives has gone on to its next wait.
uint64_t QOZVirtualClockWaitsBegun(void);

// While on, QOZSetThreadPriority is refused as by a system that does not let
// the process raise a thread, so that the fallback can be tested anywhere.
// Off again also forgets that the refusal was logged.
void QOZTestRefuseThreadPriority(int refuse);

// Every task then leaves ms of real time after its entry function has
// returned, as one the scheduler has not run again yet would; 0 clears it.
void QOZTestDelayTaskEnds(uint32_t ms);

// The next `times` calls of QOZMallocEx tagged with this function name
// return null; a null name clears the fault.
void QOZTestFailAllocations(const char* function, int times);
// The next `times` calls of QOZCreateEventEx whose file argument contains
// fileText fail (QOZ_INVALID_HANDLE); a null text clears the fault.
void QOZTestFailEventCreations(const char* fileText, int times);

#ifdef __cplusplus
}
#endif

#endif  // QOZ_QOZTESTING_H
