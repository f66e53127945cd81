#include "base/leak_check.h"

#if defined(TRD_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

namespace trd::base {

void CheckLeaksBeforeExit() {
#if defined(TRD_SANITIZE)
  __lsan_do_leak_check();
#endif
}

}  // namespace trd::base
