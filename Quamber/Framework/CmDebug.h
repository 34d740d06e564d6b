// Debug checks of the framework. A failed check goes to a handler: by default
// it reports the check and aborts; tests install their own to observe it.
#pragma once

using CmAssertHandler = void (*)(const char* message, const char* file, int line);

// Installs a handler (null restores the default) and returns the previous one.
CmAssertHandler CmSetAssertHandler(CmAssertHandler handler);
void CmAssertFailed(const char* message, const char* file, int line);

#ifdef NDEBUG
#define CM_ASSERT(cond, message) ((void)0)
#define CM_DEBUG_CHECKS 0
#else
#define CM_ASSERT(cond, message) ((cond) ? (void)0 : ::CmAssertFailed((message), __FILE__, __LINE__))
#define CM_DEBUG_CHECKS 1
#endif
