# The installer package of this system's own format (package_archive.h), its Distribution
# document, and the tools the updater runs on packages and bundles, each at a path built into
# the daemon: the package utility (signature check, expansion, receipts), the assessment, the
# installer and the bundle copy; and trd-pkgbuild, which makes packages.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TRD_PACKAGES_LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)

set(TRD_INSTALLER_CERTIFICATES_PATH "/run/com.qk.vrx.remote-desktop/installer-certificates"
    CACHE STRING "The system's trusted installer certificates for the package tools' stand-ins")
set(TRD_RECEIPTS_PATH "/var/db/receipts" CACHE STRING "Where the installer's stand-in keeps receipts")
foreach(tool pkgutil spctl installer ditto)
  string(TOUPPER ${tool} tool_upper)
  set(TRD_${tool_upper}_PATH "${CMAKE_CURRENT_BINARY_DIR}/${tool}" CACHE STRING
      "Where the daemon finds the ${tool} stand-in")
endforeach()
set(TRD_CODESIGN_VERIFY_PATH "${CMAKE_CURRENT_BINARY_DIR}/codesign" CACHE STRING
    "Where the daemon finds the code-signing tool's stand-in")

trd_library(trd_platform_package_archive
  SOURCES package_archive.cpp package_tool.cpp receipts.cpp distribution.cpp
  DEPS trd_platform_codesign trd_base
  PRIVATE_DEPS PkgConfig::TRD_PACKAGES_LIBXML2)
target_compile_definitions(trd_platform_package_archive PUBLIC
  TRD_INSTALLER_CERTIFICATES_PATH="${TRD_INSTALLER_CERTIFICATES_PATH}"
  TRD_RECEIPTS_PATH="${TRD_RECEIPTS_PATH}")

# Where the daemon's parts that run the tools find them.
add_library(trd_platform_package_tool_paths INTERFACE)
target_compile_definitions(trd_platform_package_tool_paths INTERFACE
  TRD_PKGUTIL_PATH="${TRD_PKGUTIL_PATH}" TRD_SPCTL_PATH="${TRD_SPCTL_PATH}"
  TRD_INSTALLER_PATH="${TRD_INSTALLER_PATH}" TRD_DITTO_PATH="${TRD_DITTO_PATH}"
  TRD_CODESIGN_VERIFY_PATH="${TRD_CODESIGN_VERIFY_PATH}")

foreach(tool pkgutil spctl installer ditto)
  add_executable(${tool} ${tool}_main.cpp)
  target_link_libraries(${tool} PRIVATE trd_platform_package_archive)
endforeach()
# The bundle check reads the Info.plist with the property-list reader.
add_executable(trd_codesign_verify codesign_main.cpp)
set_target_properties(trd_codesign_verify PROPERTIES OUTPUT_NAME codesign)
target_link_libraries(trd_codesign_verify PRIVATE trd_platform_codesign trd_platform_property_list
  trd_base)
add_executable(trd-pkgbuild pkgbuild_main.cpp)
target_link_libraries(trd-pkgbuild PRIVATE trd_platform_package_archive)
add_custom_target(trd_package_tools DEPENDS pkgutil spctl installer ditto trd_codesign_verify
  trd-pkgbuild)

trd_test(platform_package_archive_test
  SOURCES package_archive_test.cpp
  DEPS trd_platform_package_archive
  LABELS platform_packages)

# The tools on real packages, as root in a private mount namespace (the installer writes into
# the system's folders, and the trusted certificates are the namespace's).
add_executable(platform_package_tools_system_test package_tools_test.cpp)
target_include_directories(platform_package_tools_system_test PRIVATE ${PROJECT_SOURCE_DIR}
  ${PROJECT_BINARY_DIR})
target_link_libraries(platform_package_tools_system_test PRIVATE trd_platform_package_archive
  trd_platform_package_tool_paths GTest::gtest_main Threads::Threads)
add_dependencies(platform_package_tools_system_test trd_package_tools trd-codesign)
target_compile_definitions(platform_package_tools_system_test PRIVATE
  TRD_PKGBUILD_PATH="$<TARGET_FILE:trd-pkgbuild>" TRD_CODESIGN_TOOL="$<TARGET_FILE:trd-codesign>")
add_test(NAME platform_package_tools_system
  COMMAND bash ${PROJECT_SOURCE_DIR}/daemon/supervision/run_in_namespace.sh
    $<TARGET_FILE:platform_package_tools_system_test>)
set_tests_properties(platform_package_tools_system PROPERTIES LABELS "platform_packages;system"
  SKIP_RETURN_CODE 77 TIMEOUT 120)
