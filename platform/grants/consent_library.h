#pragma once

// The entry points of the consent library, which the agent opens at run time.
// The project's stand-in (consent_library.cpp) answers from the grant store.

extern "C" {
// 0 when the service is granted to this process, another value when not.
typedef int (*TccAccessPreflightFunction)(const char* service, const void* options);
// Asks for the service; `completion` is called with the answer and `context`.
typedef void (*TccAccessRequestFunction)(const char* service, const void* options,
                                         void (*completion)(void* context, bool granted),
                                         void* context);
}

namespace trd::platform::grants {
// Where the build put the consent library and its variant without the request
// entry point.
const char* ConsentLibraryPath();
const char* PreflightOnlyConsentLibraryPath();
}  // namespace trd::platform::grants
