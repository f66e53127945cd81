// What the package tools share: opening a package without following a link, and writing the
// files of a package into a folder held open, never through a link.
#pragma once

#include <optional>
#include <string>

#include "base/posix_files.h"
#include "platform/packages/package_archive.h"

namespace trd::platform::packages {

struct OpenedPackage {
  base::UniqueDescriptor fd;
  std::optional<PackageContents> contents;
  std::string problem;  // why it couldn't be read
};

// Opens and reads the package at `path`.
OpenedPackage OpenPackage(const std::string& path);

// The last component of a path.
std::string BaseName(const std::string& path);

// Makes the folders and files of `entries` whose names start with `prefix` (with that prefix
// taken off) inside the folder open as `root`, the files' bytes copied from the package open as
// `package`. Every step is relative to an open folder and never follows a link; an entry whose
// folder isn't a folder fails. False with `problem` set on the first failure.
bool WriteEntries(int package, int root, const PackageContents& contents, const std::string& prefix,
                  std::string& problem);

// Removes everything at `name` in the folder open as `parent` (a link itself, never its target).
bool RemoveTree(int parent, const std::string& name);

}  // namespace trd::platform::packages
