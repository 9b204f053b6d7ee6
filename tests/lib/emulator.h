// What a test cannot have in the tree of the unit's processor, whose programs run under qemu-user
// here: a test that needs it says why and is skipped in that tree alone.
#pragma once

#include <gtest/gtest.h>

#ifdef VEXA_TEST_UNDER_EMULATOR
#define VEXA_SKIP_UNDER_EMULATOR(why) GTEST_SKIP() << "under qemu-user, " why
constexpr bool kUnderEmulator = true;
#else
#define VEXA_SKIP_UNDER_EMULATOR(why) static_cast<void>(0)
constexpr bool kUnderEmulator = false;
#endif

// The test starts its own program again, which needs the kernel to run a program of another
// processor: no binary format is registered for it here.
#define VEXA_REEXEC_REASON "a test cannot start its own program again: this machine's kernel runs no ARM program"
// The test limits its processes so that a fork fails; the emulator needs a thread of its own in
// the child, which the same limit refuses, and then aborts.
#define VEXA_NPROC_REASON "a process limit that refuses a fork also refuses the emulator's own thread, and it aborts"
