// cv_thread_safety: lock contracts the compiler checks.  Under clang the
// macros are its thread-safety attributes (checked with -Wthread-safety);
// under other compilers they expand to nothing.
//   CV_GUARDED_BY(m)   a field or variable read and written only under m
//   CV_REQUIRES(m)     a function called with m held
//   CV_EXCLUDES(m)     a function called with m not held (it takes m)
#pragma once

#if defined(__clang__)
#define CV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CV_THREAD_ANNOTATION(x)
#endif

#define CV_CAPABILITY(name) CV_THREAD_ANNOTATION(capability(name))
#define CV_SCOPED_CAPABILITY CV_THREAD_ANNOTATION(scoped_lockable)
#define CV_GUARDED_BY(m) CV_THREAD_ANNOTATION(guarded_by(m))
#define CV_PT_GUARDED_BY(m) CV_THREAD_ANNOTATION(pt_guarded_by(m))
#define CV_REQUIRES(...) CV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define CV_EXCLUDES(...) CV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define CV_ACQUIRE(...) CV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define CV_RELEASE(...) CV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define CV_RETURN_CAPABILITY(m) CV_THREAD_ANNOTATION(lock_returned(m))
// A function whose locking the analysis cannot follow (a lock taken on
// one path only, a lock handed between functions); say why where used.
#define CV_NO_THREAD_SAFETY_ANALYSIS CV_THREAD_ANNOTATION(no_thread_safety_analysis)
