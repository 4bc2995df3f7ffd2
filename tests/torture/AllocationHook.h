#pragma once

// A test-only allocation hook for the allocation torture: it counts the allocations the calling
// thread makes while it is armed and can make one of them fail. It covers C++ operator new in
// all its forms (replaced in the executable that links AllocationHook.cpp), OpenSSL's
// allocations (CRYPTO_set_mem_functions, set by a static initialiser before OpenSSL allocates
// anything) and expat's (a memory suite handed to the SAX reader). Other threads (the
// in-process test servers) are neither counted nor failed.

#include <cstdint>

namespace plxtorture {

// Starts counting the calling thread's allocations from zero; allocation number failAt
// (counted from 1) fails, and only that one, or with persistent every one from it on (memory
// that stays short). failAt 0 only counts.
void arm(std::uint64_t failAt, bool persistent = false);
// Stops counting and failing; returns the number of allocations counted since arm.
std::uint64_t disarm();
// Allocations between pause and resume are neither counted nor failed (for what a test
// itself needs in the middle of an exchange).
void pause();
void resume();
// True when the armed failure happened (the exchange made at least failAt allocations).
bool failureReached();
// False when OpenSSL had allocated before the hook could take its allocations over.
bool opensslHooked();

// Arms the hook for the life of the object and disarms it at the end (also when an exception
// passes).
class Armed {
  public:
    explicit Armed(std::uint64_t failAt, bool persistent = false) { arm(failAt, persistent); }
    ~Armed() { finish(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    // Disarms now; the count of allocations. Later calls give the same count.
    std::uint64_t finish() {
        if (active) {
            count = disarm();
            active = false;
        }
        return count;
    }

  private:
    bool active = true;
    std::uint64_t count = 0;
};

}  // namespace plxtorture
