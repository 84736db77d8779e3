# Read by cpack once it knows where it stages the packages. The tools link the product's libraries,
# which lie in the runtime package's staging folder: dpkg-shlibdeps searches there, and the tools
# package depends on the runtime package itself.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
        "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/${CPACK_SYSTEM_NAME}/DEB/${CPACK_PACKAGE_FILE_NAME}/runtime${CPACK_PACKAGING_INSTALL_PREFIX}")
endif()
