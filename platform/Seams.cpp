/*
 * Keeps the process-wide set of seams behind one mutex. Readers take a shared pointer to an
 * immutable set, so a later replacement leaves theirs unchanged.
 */
#include "platform/Seams.h"

#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex& seamsMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const Seams>& seamsInForce() {
    static std::shared_ptr<const Seams> seams = std::make_shared<const Seams>();
    return seams;
}

}  // namespace

std::shared_ptr<const Seams> currentSeams() {
    std::lock_guard<std::mutex> lock(seamsMutex());
    return seamsInForce();
}

void setSeams(Seams seams) {
    auto next = std::make_shared<const Seams>(std::move(seams));
    std::lock_guard<std::mutex> lock(seamsMutex());
    // The replaced set is now in next, declared before the lock, so it is released after the
    // mutex.
    seamsInForce().swap(next);
}

}  // namespace platform
