// The "Distribution" document of an installer package: an XML document whose root element
// "installer-gui-script" names the product it installs, with its version, in one direct child
//
//   <product id="com.qk.vrx.remote-desktop" version="1.2.3"/>
//
// Read with libxml2 from memory only: no network, no outside entity or document loaded, and a
// document with a document type declaration refused (so no entity of its own expands either).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trd::platform::packages {

struct Distribution {
  static constexpr size_t kMaxBytes = 65536;

  // The "version" attribute of the root's one "product" child whose "id" is exactly
  // `product_id`. None for a document over `kMaxBytes`, one that isn't well-formed or has a
  // document type declaration, a root of another name or in a namespace, no or several
  // "product" children, another id, or no or an empty version.
  static std::optional<std::string> ProductVersion(std::string_view document,
                                                   std::string_view product_id);
};

}  // namespace trd::platform::packages
