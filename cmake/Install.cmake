# What `cmake --install` puts under the prefix.
#
# By default: the versioned shared library, the public headers and a CMake package, so that a client says
# find_package(quorl) and links quorl::quorl. The library's dependencies are all private to it and its headers
# include none of theirs, so the package asks for none of them.
#
# With QUORL_PYTHON_PACKAGE, the layout that setup.py turns into a wheel: the folder quorl/ holding the module
# and the library, which the module finds beside itself.
include(GNUInstallDirs)

# The installed library finds the dependencies that lie outside the system's folders where it was linked with
# them. It is built with the same paths: for a file installed with other paths than its build's, CMake pads the
# build's RUNPATH with separators, and an empty entry is the current folder to the loader.
set_target_properties(quorl PROPERTIES INSTALL_RPATH_USE_LINK_PATH ON BUILD_WITH_INSTALL_RPATH ON)

if(QUORL_PYTHON_PACKAGE)
  if(NOT TARGET quorlpy)
    message(FATAL_ERROR "QUORL_PYTHON_PACKAGE needs the Python module, which needs Python 3.11 or later and "
                        "pybind11")
  endif()
  # The library lies beside the module in the build too, so that the module is built with its installed path.
  get_target_property(_quorl_package_build_dir quorlpy LIBRARY_OUTPUT_DIRECTORY)
  set_target_properties(quorl PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${_quorl_package_build_dir}")
  set_target_properties(quorlpy PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS quorlpy LIBRARY DESTINATION quorl)
  # A wheel holds no symbolic links, so the library goes in once, under the name that the module loads.
  set_property(TARGET quorl PROPERTY VERSION)
  install(TARGETS quorl LIBRARY DESTINATION quorl NAMELINK_SKIP)
else()
  include(CMakePackageConfigHelpers)
  set(_quorl_package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/quorl")

  install(TARGETS quorl EXPORT quorlTargets
          LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
          INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/quorl" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
          FILES_MATCHING PATTERN "*.h")
  install(EXPORT quorlTargets NAMESPACE quorl:: DESTINATION "${_quorl_package_dir}")

  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/quorlConfig.cmake.in"
                                "${PROJECT_BINARY_DIR}/quorlConfig.cmake"
                                INSTALL_DESTINATION "${_quorl_package_dir}")
  # Below 1.0 a minor release may change the interface, as the library's SOVERSION says.
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/quorlConfigVersion.cmake"
                                   COMPATIBILITY SameMinorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/quorlConfig.cmake" "${PROJECT_BINARY_DIR}/quorlConfigVersion.cmake"
          DESTINATION "${_quorl_package_dir}")
endif()
