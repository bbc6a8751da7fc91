/*
 * Keeps one provider function for the whole process behind a mutex and calls it afresh on every
 * get().
 */
#include "engine/StandaloneHost.h"

#include <mutex>

namespace
{
std::mutex& providerMutex()
{
    static std::mutex m;
    return m;
}

std::function<StandaloneHost*()>& providerSlot()
{
    // Built on first use, so another file's static initialiser can already set it.
    static std::function<StandaloneHost*()> p;
    return p;
}
} // namespace

void StandaloneHost::setProvider (std::function<StandaloneHost*()> provider)
{
    const std::lock_guard<std::mutex> lock (providerMutex());
    providerSlot() = std::move (provider);
}

StandaloneHost* StandaloneHost::get()
{
    std::function<StandaloneHost*()> p;
    {
        const std::lock_guard<std::mutex> lock (providerMutex());
        // Copied so that the provider runs unlocked and can call back in here without deadlock.
        p = providerSlot();
    }
    return p ? p() : nullptr;
}
