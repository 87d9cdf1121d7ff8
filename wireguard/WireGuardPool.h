// The engine's crypto threads: one pool per process, shared by every batch.
// Internal to the engine (and its tests).
//
// A caller hands the pool a set of independent calls and takes part in them
// itself; the call returns once every one has returned. The pool's threads
// touch nothing but what the calls touch. A second caller that finds the pool
// busy runs its set alone rather than wait for the first.
#pragma once

#include <cstdint>

namespace WireGuardPool {

using Work = void (*)(void* context, uint32_t index);

// Sets smaller than this run on the calling thread alone. Waking a sleeping
// thread costs about what the crypto of some dozens of packets does (measured
// on a virtual machine: with the pool taking part in every burst of one TCP
// flow, 64 packets a burst, the engine spent 1.5 to 2 times the CPU per
// gigabit and carried less), so only a backlog of several bursts is shared;
// a lone packet (a round trip) waits for nobody.
constexpr uint32_t MinParallel = 128;

// work(context, i) for every i in [0, count), each exactly once, in any order
// and on any of the threads; returns after the last one returned (its writes
// are then visible to the caller).
void runAll(Work work, void* context, uint32_t count);

// The pool's threads: the usable cores less one (none on one core), started
// by the first set that can use them. One that cannot be made is reported
// through the log hook and tried again by a set at least 5 s later.
unsigned threadCount();

// Tests only, before the first set: the number of threads the pool starts
// (a test on few cores can still run the pool) and the smallest set shared.
void configureForTesting(unsigned threads, uint32_t minParallel);
// Tests only: the next `starts` thread starts fail as a limit fails them, and
// a failed start is tried again after retryNs.
void failThreadStartsForTesting(unsigned starts, uint64_t retryNs);

} // namespace WireGuardPool
