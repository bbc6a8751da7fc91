#pragma once

// Threads that code audio (Opus decoding of received chunks, coding of loop parts) do bulk work that may wait
// a few milliseconds. The threads a control passes through (the network engine's, the socket client's) do
// little but must run at once. When the machine is busy, the coding threads give way.

#if defined(__linux__)
 #include <sys/resource.h>
 #include <sys/syscall.h>
 #include <unistd.h>
#elif defined(__APPLE__)
 #include <pthread.h>
 #include <sys/qos.h>
#endif

namespace quillmere
{
// Ten steps below normal: about a tenth of a normal thread's share of a busy processor.
constexpr int backgroundNice = 10;

// Lowers the calling thread's scheduling priority (only its own; lowering needs no privilege).
inline void makeCurrentThreadBackground() noexcept
{
#if defined(__linux__)
    // On Linux a thread has its own nice value, addressed by its thread id.
    (void) setpriority (PRIO_PROCESS, (id_t) syscall (SYS_gettid), backgroundNice);
#elif defined(__APPLE__)
    (void) pthread_set_qos_class_self_np (QOS_CLASS_UTILITY, 0);
#endif
}
} // namespace quillmere
