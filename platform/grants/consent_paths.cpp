#include "platform/grants/consent_library.h"

namespace trd::platform::grants {
const char* ConsentLibraryPath() { return TRD_CONSENT_LIBRARY_PATH; }
const char* PreflightOnlyConsentLibraryPath() { return TRD_CONSENT_PREFLIGHT_ONLY_LIBRARY_PATH; }
}  // namespace trd::platform::grants
