# What a host team builds against and what the Debian packages hold. Included after every component,
# whose own CMakeLists.txt installs its files:
#   runtime  the product as it lies beside the host client (libraries, Hoistwell, the Skein folder)
#   dev      public headers under include/kestrel, the CMake package and the pkg-config files
#   tools    the host stand-in and the reference server
# Install rules that name no component belong to runtime (CMAKE_INSTALL_DEFAULT_COMPONENT_NAME).
include(CMakePackageConfigHelpers)

set(KESTREL_CMAKE_DIR lib/cmake/Kestrel)
set(KESTREL_PKGCONFIG_DIR lib/pkgconfig)

# The tool's self-update compares the first line of html/version.txt with a package's html version.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/html/version.txt "${PROJECT_VERSION}\n")
install(FILES ${CMAKE_BINARY_DIR}/packaging/html/version.txt DESTINATION Skein/html)

# find_package(Kestrel CONFIG) gives Kestrel::SkeinController and Kestrel::ParloStatistics.
install(EXPORT KestrelTargets NAMESPACE Kestrel:: DESTINATION ${KESTREL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/packaging/KestrelConfig.cmake.in
    ${CMAKE_BINARY_DIR}/packaging/KestrelConfig.cmake
    INSTALL_DESTINATION ${KESTREL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/KestrelConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/KestrelConfig.cmake
    ${CMAKE_BINARY_DIR}/packaging/KestrelConfigVersion.cmake
    DESTINATION ${KESTREL_CMAKE_DIR} COMPONENT dev)

# pkg-config files, relocatable: every path is relative to the file's own folder.
foreach(pc IN ITEMS kestrel-skeincontroller kestrel-parlo-statistics)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/${pc}.pc.in ${CMAKE_BINARY_DIR}/packaging/${pc}.pc @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/${pc}.pc DESTINATION ${KESTREL_PKGCONFIG_DIR} COMPONENT dev)
endforeach()

# cpack -G DEB: three packages installed under /opt/kestrel, the host directory of the layout.
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VENDOR "Kestrel client team")
set(CPACK_PACKAGE_CONTACT "Kestrel client team <kestrel-client@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Kestrel client components: log collection, updater, meeting statistics")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/kestrel)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME kestrel)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME kestrel-dev)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kestrel-tools)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION devel)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Libraries the host client loads, Hoistwell and the Skein collection tool")
set(CPACK_COMPONENT_DEV_DESCRIPTION "Headers, CMake package and pkg-config files for building a host client")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Host stand-in KESTREL and the local reference server kestrel-devserver")
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
# The tool's dialogs need a display platform plugin and their fonts, which no binary names.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "qt6-qpa-plugins, fonts-liberation")
# Copying to the clipboard uses whichever of these the desktop has.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "xclip | wl-clipboard")
# Settings that depend on where cpack stages the packages (see the file).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging/CPackProjectConfig.cmake)
include(CPack)
