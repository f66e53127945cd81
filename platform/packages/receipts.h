// The installer's receipts: one file per installed package, "<identifier>.receipt" in the
// receipts folder, holding the package's "PackageInfo".
#pragma once

#include <string>

namespace trd::platform::packages {

#ifndef TRD_RECEIPTS_PATH
#error "TRD_RECEIPTS_PATH is set by the build"
#endif

struct Receipts {
  static constexpr const char* kFolder = TRD_RECEIPTS_PATH;
  // Whether `identifier` can name a receipt (letters, digits, ".", "-" and "_", not ".." ).
  static bool IsIdentifier(const std::string& identifier);
  // Writes the receipt (making the folder, mode 0755, when missing); false when it can't.
  static bool Write(const std::string& identifier, const std::string& info);
  // Deletes the receipt; false when there was none or it can't be deleted.
  static bool Forget(const std::string& identifier);
};

}  // namespace trd::platform::packages
