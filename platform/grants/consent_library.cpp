// The consent library stand-in, built as a shared library of its own.

#include "platform/grants/consent_library.h"

#include "platform/grants/grant_store.h"

extern "C" {

__attribute__((visibility("default"))) int TCCAccessPreflight(const char* service, const void*) {
  if (!service) return 2;
  std::optional<trd::platform::grants::Grant> grant =
      trd::platform::grants::FromServiceName(service);
  if (!grant) return 2;
  return trd::platform::grants::GrantStore().IsGranted(*grant) ? 0 : 1;
}

#ifndef TRD_CONSENT_PREFLIGHT_ONLY
__attribute__((visibility("default"))) void TCCAccessRequest(const char* service, const void*,
                                                             void (*completion)(void*, bool),
                                                             void* context) {
  bool granted = false;
  if (service) {
    if (auto grant = trd::platform::grants::FromServiceName(service)) {
      trd::platform::grants::GrantStore store;
      store.RecordRequest(*grant);
      granted = store.IsGranted(*grant);
    }
  }
  if (completion) completion(context, granted);
}
#endif
}
