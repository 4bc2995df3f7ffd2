#include "tests/torture/AllocationHook.h"

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdlib>
#include <new>

#include "platform/ExpatSaxReader.h"
#include "tests/support/Seams.h"

namespace {

// Per thread and trivially constructed: operator new may be called before main and on any
// thread, and must not allocate to find its state.
thread_local bool tlArmed = false;
thread_local bool tlPaused = false;
thread_local bool tlPersistent = false;
thread_local bool tlReached = false;
thread_local std::uint64_t tlCount = 0;
thread_local std::uint64_t tlFailAt = 0;

// Counts one allocation of the calling thread; true when this one is to fail.
bool injectFailure() {
    if (!tlArmed || tlPaused) {
        return false;
    }
    ++tlCount;
    if (tlCount == tlFailAt || (tlPersistent && tlFailAt != 0 && tlCount > tlFailAt)) {
        tlReached = true;
        return true;
    }
    return false;
}

void* allocate(std::size_t size) {
    return injectFailure() ? nullptr : std::malloc(size == 0 ? 1 : size);
}

void* reallocate(void* block, std::size_t size) {
    return injectFailure() ? nullptr : std::realloc(block, size);
}

void* allocateAligned(std::size_t size, std::size_t alignment) {
    if (injectFailure()) {
        return nullptr;
    }
    if (alignment < sizeof(void*)) {
        alignment = sizeof(void*);
    }
    void* block = nullptr;
    return ::posix_memalign(&block, alignment, size == 0 ? 1 : size) == 0 ? block : nullptr;
}

// operator new's loop: a real shortage calls the new-handler; an injected failure throws at
// once (a new-handler could free memory and hide it).
void* newOrThrow(std::size_t size) {
    for (;;) {
        if (injectFailure()) {
            throw std::bad_alloc();
        }
        if (void* block = std::malloc(size == 0 ? 1 : size)) {
            return block;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void* newAlignedOrThrow(std::size_t size, std::align_val_t alignment) {
    if (injectFailure()) {
        throw std::bad_alloc();
    }
    void* block = nullptr;
    std::size_t a = static_cast<std::size_t>(alignment);
    if (::posix_memalign(&block, a < sizeof(void*) ? sizeof(void*) : a, size == 0 ? 1 : size) !=
        0) {
        throw std::bad_alloc();
    }
    return block;
}

void* cryptoMalloc(std::size_t size, const char*, int) {
    return allocate(size);
}

void* cryptoRealloc(void* block, std::size_t size, const char*, int) {
    return reallocate(block, size);
}

void cryptoFree(void* block, const char*, int) {
    std::free(block);
}

void* expatMalloc(std::size_t size) {
    return allocate(size);
}

void* expatRealloc(void* block, std::size_t size) {
    return reallocate(block, size);
}

void expatFree(void* block) {
    std::free(block);
}

constexpr platform::ExpatSaxReader::MemorySuite kExpatSuite{expatMalloc, expatRealloc, expatFree};

// OpenSSL takes new allocation functions only before its first allocation: set them while the
// executable starts, and the expat suite with them.
const bool opensslHookSet = [] {
    plxtest::setXmlMemory(&kExpatSuite);
    return CRYPTO_set_mem_functions(cryptoMalloc, cryptoRealloc, cryptoFree) == 1;
}();

}  // namespace

namespace plxtorture {

void arm(std::uint64_t failAt, bool persistent) {
    tlCount = 0;
    tlFailAt = failAt;
    tlPersistent = persistent;
    tlReached = false;
    tlPaused = false;
    tlArmed = true;
}

std::uint64_t disarm() {
    tlArmed = false;
    return tlCount;
}

void pause() {
    tlPaused = true;
}

void resume() {
    tlPaused = false;
}

bool failureReached() {
    return tlReached;
}

bool opensslHooked() {
    return opensslHookSet;
}

}  // namespace plxtorture

// ---------------------------------------------------------------------------------------
// The replaced global allocation functions. Every form allocates with malloc (or
// posix_memalign) and frees with free, so the sanitizers see matching pairs.

void* operator new(std::size_t size) {
    return newOrThrow(size);
}
void* operator new[](std::size_t size) {
    return newOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return newAlignedOrThrow(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return newAlignedOrThrow(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocateAligned(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    std::free(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(block);
}
