find_package(PkgConfig REQUIRED)
find_package(TBB REQUIRED)
pkg_check_modules(Highway REQUIRED IMPORTED_TARGET libhwy)
# The library multiplies on a copy of OpenBLAS of its own: the threaded build's static archive, linked in with
# its symbols hidden, so that the process's libopenblas.so.0, which NumPy and the program may share, is neither
# changed by the library nor changes its products, whichever build the system's default is. Debian's
# single-threaded build is no choice: it takes no lock, and products from several threads at once come out
# wrong. The copy drops the archive's load and unload hooks: src/backends/cpu/blas_copy.cpp starts it as the
# library loads, on no thread of its own, and nothing tears it down, so that a product works to the process's
# end.
set(_openblas_pthread "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread")
if(EXISTS "${_openblas_pthread}/pkgconfig/openblas.pc")
  set(ENV{PKG_CONFIG_PATH} "${_openblas_pthread}/pkgconfig:$ENV{PKG_CONFIG_PATH}")
endif()
pkg_check_modules(OpenBLAS REQUIRED IMPORTED_TARGET openblas)
find_file(QUORL_OPENBLAS_ARCHIVE libopenblas.a PATHS "${_openblas_pthread}" NO_DEFAULT_PATH REQUIRED)
find_package(Threads REQUIRED)
set(_openblas_own "${PROJECT_BINARY_DIR}/openblas/libquorl_openblas.a")
add_custom_command(
  OUTPUT "${_openblas_own}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/openblas"
  COMMAND "${CMAKE_OBJCOPY}" --remove-section=.init_array --remove-section=.fini_array
          "${QUORL_OPENBLAS_ARCHIVE}" "${_openblas_own}"
  DEPENDS "${QUORL_OPENBLAS_ARCHIVE}"
  COMMENT "Copying OpenBLAS without its load and unload hooks"
  VERBATIM)
add_custom_target(quorl_openblas_archive DEPENDS "${_openblas_own}")
add_library(quorl_openblas STATIC IMPORTED)
set_target_properties(quorl_openblas PROPERTIES
  IMPORTED_LOCATION "${_openblas_own}"
  INTERFACE_INCLUDE_DIRECTORIES "${OpenBLAS_INCLUDE_DIRS}"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m"
  # src/backends/cpu/blas_copy.cpp bounds the copy's work buffers and holds them over a fork.
  INTERFACE_LINK_OPTIONS "LINKER:--wrap=blas_memory_alloc,--wrap=blas_memory_free")
add_dependencies(quorl_openblas quorl_openblas_archive)
# FindMPI probes its C interface with the C compiler; the library itself is C++ only.
enable_language(C)
find_package(MPI REQUIRED COMPONENTS C)
