#include "net/LocalChunkSender.h"

#include <chrono>
#include <pthread.h>

void LocalChunkSender::start (Handler h)
{
    stop();
    handler = std::move (h);
    running.store (true);
    thread = std::thread ([this] { run(); });
}

void LocalChunkSender::stop()
{
    if (! thread.joinable())
        return;
    running.store (false);
    wake.release();
    thread.join();
    handleWaiting();
}

bool LocalChunkSender::handOver (const HandOff& part) noexcept
{
    const uint64_t n = handedOver.load (std::memory_order_relaxed);
    if (n - handled.load (std::memory_order_acquire) >= capacity)
    {
        drops.fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    ring[n % capacity] = part;
    handedOver.store (n + 1, std::memory_order_release);
    wake.release();
    return true;
}

void LocalChunkSender::run()
{
    pthread_setname_np (pthread_self(), "Chunk send");
    while (running.load())
    {
        wake.acquire();
        handleWaiting();
    }
}

void LocalChunkSender::handleWaiting()
{
    for (;;)
    {
        const uint64_t n = handled.load (std::memory_order_relaxed);
        if (n == handedOver.load (std::memory_order_acquire))
            break;
        if (handler)
            handler (ring[n % capacity]);
        {
            const std::lock_guard<std::mutex> lock (idleMutex);
            handled.store (n + 1, std::memory_order_release);
        }
        idleChanged.notify_all();
    }
}

bool LocalChunkSender::waitUntilIdle (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (idleMutex);
    return idleChanged.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return isIdle() || ! thread.joinable(); })
           && isIdle();
}
