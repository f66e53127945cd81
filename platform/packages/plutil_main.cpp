// The stand-in of the property-list tool, for reading one key of an app bundle's Info.plist:
//
//   plutil -extract <key> raw -o - <file>
//
// prints the key's raw value and a line feed, and exits 0; a file that can't be read or
// parsed, or a key it doesn't have, exits 1 with the reason on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "base/posix_files.h"
#include "platform/packages/property_list.h"

int main(int argc, char** argv) {
  using trd::platform::packages::PropertyList;
  if (argc != 7 || std::string_view(argv[1]) != "-extract" || std::string_view(argv[3]) != "raw" ||
      std::string_view(argv[4]) != "-o" || std::string_view(argv[5]) != "-") {
    std::fprintf(stderr, "usage: plutil -extract <key> raw -o - <file>\n");
    return 2;
  }
  const char* key = argv[2];
  const char* path = argv[6];
  trd::base::UniqueDescriptor file(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  std::string document;
  if (!file || trd::base::ReadUpTo(file.Get(), PropertyList::kMaxBytes, document) != 0) {
    std::fprintf(stderr, "%s: file does not exist or is not readable\n", path);
    return 1;
  }
  std::optional<std::string> value = PropertyList::RawValue(document, key);
  if (!value) {
    std::fprintf(stderr, "%s: Could not extract value: no value at key path %s\n", path, key);
    return 1;
  }
  std::printf("%s\n", value->c_str());
  return 0;
}
