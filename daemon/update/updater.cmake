# The install side of self-update and the uninstall: the package's signature judged from the
# package tools' outputs, the package inspected, the download, the updater's start and run, the
# installer, the update and uninstall verbs and the bundle's uninstaller.
find_package(OpenSSL 3 REQUIRED)
set(TRD_DAEMON_REQUIREMENT
    "anchor maker and identifier \"com.qk.vrx.remote-desktop.daemon\" and team \"${TRD_MAKER_TEAM_ID}\""
    CACHE STRING "The code-signing requirement the daemon's own signature satisfies")
configure_file(updater_build.h.in ${PROJECT_BINARY_DIR}/daemon/update/updater_build.h @ONLY)
# The bundle's uninstaller ("Contents/Resources/uninstall.sh"), with the build's tool paths.
configure_file(uninstall.sh.in ${PROJECT_BINARY_DIR}/daemon/update/uninstall.sh @ONLY)
trd_library(trd_daemon_updater
  SOURCES daemon_updater_starter.cpp detached_process.cpp pkg_inspection.cpp pkg_installer.cpp
    daemon_status_source.cpp daemon_uninstall.cpp daemon_update.cpp pkg_signature.cpp self_uninstall.cpp update_run.cpp update_staging.cpp updater_copy.cpp
  DEPS trd_daemon_update trd_platform_package_archive trd_platform_package_tool_paths
    trd_platform_codesign trd_platform_plutil_path OpenSSL::Crypto)


trd_test(daemon_updater_test
  SOURCES pkg_signature_test.cpp update_run_test.cpp updater_log_test.cpp pkg_installer_test.cpp
    updater_start_test.cpp daemon_uninstall_test.cpp daemon_update_test.cpp
  DEPS trd_daemon_updater
  LABELS daemon_update)

# Real packages through the package tools, as root in a private mount namespace.
add_executable(daemon_updater_packages_test pkg_inspection_test.cpp)
target_include_directories(daemon_updater_packages_test PRIVATE ${PROJECT_SOURCE_DIR}
  ${PROJECT_BINARY_DIR})
target_link_libraries(daemon_updater_packages_test PRIVATE trd_daemon_updater GTest::gtest_main
  Threads::Threads)
add_dependencies(daemon_updater_packages_test trd_package_tools trd-codesign)
target_compile_definitions(daemon_updater_packages_test PRIVATE
  TRD_PKGBUILD_PATH="$<TARGET_FILE:trd-pkgbuild>" TRD_CODESIGN_TOOL="$<TARGET_FILE:trd-codesign>")
add_test(NAME daemon_updater_packages
  COMMAND bash ${PROJECT_SOURCE_DIR}/daemon/supervision/run_in_namespace.sh
    $<TARGET_FILE:daemon_updater_packages_test>)
set_tests_properties(daemon_updater_packages PROPERTIES LABELS "daemon_update;system"
  SKIP_RETURN_CODE 77 TIMEOUT 120)

# The download against the local update service over real TLS.
trd_test(daemon_updater_staging_test
  SOURCES update_staging_test.cpp
  DEPS trd_daemon_updater trd_daemon_update_testing
  LABELS daemon_update
  TIMEOUT 120)
