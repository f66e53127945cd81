// The stand-in of the code-signing tool's check of an app bundle:
//
//   codesign --verify --strict -R =<requirement> <bundle>
//
// The bundle's main program (Contents/MacOS/<CFBundleExecutable of Contents/Info.plist>) must
// satisfy the requirement, with the build's maker as the anchor; strictly, every other file in
// Contents/MacOS must be signed by the same anchor for the same team, and no link in the bundle
// may lead out of it. Prints nothing and exits 0 when all holds, "<bundle>: <reason>" and 1
// otherwise; usage errors exit 2.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "base/posix_files.h"
#include "platform/codesign/code_signature.h"
#include "platform/packages/property_list.h"

namespace {

namespace fs = std::filesystem;
using namespace trd::platform::codesign;

int Refuse(const std::string& bundle, const std::string& reason) {
  std::cerr << bundle << ": " << reason << "\n";
  return 1;
}

// Whether a link's target, read as a path inside `from`'s folder, stays within `root`.
bool StaysInside(const fs::path& root, const fs::path& link) {
  const fs::path target = fs::read_symlink(link);
  if (target.is_absolute()) return false;
  const fs::path resolved = (link.parent_path() / target).lexically_normal();
  const fs::path relative = resolved.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::string_view(argv[1]) != "--verify" ||
      std::string_view(argv[2]) != "--strict" || std::string_view(argv[3]) != "-R" ||
      argv[4][0] != '=') {
    std::cerr << "usage: codesign --verify --strict -R =<requirement> <bundle>\n";
    return 2;
  }
  const std::string requirement = argv[4] + 1;
  const std::string bundle = argv[5];
  std::error_code error;
  if (fs::symlink_status(bundle, error).type() != fs::file_type::directory) {
    return Refuse(bundle, "not a bundle");
  }
  trd::base::UniqueDescriptor info(
      ::open((bundle + "/Contents/Info.plist").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  std::string document;
  if (!info || trd::base::ReadUpTo(info.Get(), trd::platform::packages::PropertyList::kMaxBytes,
                                   document) != 0) {
    return Refuse(bundle, "code object is not signed at all (no Info.plist)");
  }
  std::optional<std::string> program =
      trd::platform::packages::PropertyList::RawValue(document, "CFBundleExecutable");
  if (!program || program->empty() || program->find('/') != std::string::npos || *program == "." ||
      *program == "..") {
    return Refuse(bundle, "the Info.plist names no main executable");
  }
  const TrustAnchors anchors = TrustAnchors::Maker();
  const std::string main_program = bundle + "/Contents/MacOS/" + *program;
  const CodeCheck main_check = CodeSigning::CheckPath(main_program, requirement, anchors);
  if (main_check != CodeCheck::Satisfied) {
    return Refuse(bundle, std::string(LogName(main_check)) + ": " + main_program);
  }
  std::optional<CodeRequirement> parsed = CodeRequirement::Parse(requirement);
  bool failed = false;
  const std::optional<std::string> signature =
      CodeSigning::ReadSignature(CodeSigning::SignaturePathOf(main_program), &failed);
  const std::optional<CodeSignature> main_signature =
      signature ? CodeSignature::Parse(*signature) : std::nullopt;
  if (!parsed || !main_signature) return Refuse(bundle, "the requirement can't be read");
  const std::string team_requirement =
      "anchor " + parsed->anchor + " and team \"" + main_signature->statement.team + "\"";
  for (auto it = fs::recursive_directory_iterator(bundle, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path path = it->path();
    const fs::file_status status = it->symlink_status();
    if (status.type() == fs::file_type::symlink) {
      if (!StaysInside(fs::path(bundle).lexically_normal(), path)) {
        return Refuse(bundle, "a link leads out of the bundle: " + path.string());
      }
      continue;
    }
    if (status.type() != fs::file_type::regular) continue;
    if (path.parent_path() != fs::path(bundle + "/Contents/MacOS")) continue;
    if (path.extension() == CodeSigning::kSignatureSuffix) continue;
    const CodeCheck check = CodeSigning::CheckPath(path, team_requirement, anchors);
    if (check != CodeCheck::Satisfied) {
      return Refuse(bundle, std::string(LogName(check)) + ": " + path.string());
    }
  }
  if (error) return Refuse(bundle, error.message());
  return 0;
}
