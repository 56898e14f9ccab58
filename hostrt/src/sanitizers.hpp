#pragma once
// Which sanitizer the runtime is built under, as GCC and Clang each say it: the fibers and the
// memory registry tell the sanitizer about stacks and poisoned bytes it cannot see itself.

#if defined(__SANITIZE_ADDRESS__)
#define RAVUZAV_HOSTRT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RAVUZAV_HOSTRT_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define RAVUZAV_HOSTRT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RAVUZAV_HOSTRT_TSAN 1
#endif
#endif
