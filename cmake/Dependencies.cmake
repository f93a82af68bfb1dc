find_package(PkgConfig REQUIRED)
find_package(TBB REQUIRED)
pkg_check_modules(Highway REQUIRED IMPORTED_TARGET libhwy)
# OpenBLAS's threaded build, even where the system's default is another: Debian's single-threaded build takes
# no lock, and products from several threads at once come out wrong. The library ends its threads as it loads.
set(_openblas_pthread "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread")
if(EXISTS "${_openblas_pthread}/pkgconfig/openblas.pc")
  set(ENV{PKG_CONFIG_PATH} "${_openblas_pthread}/pkgconfig:$ENV{PKG_CONFIG_PATH}")
endif()
pkg_check_modules(OpenBLAS REQUIRED IMPORTED_TARGET openblas)
# FindMPI probes its C interface with the C compiler; the library itself is C++ only.
enable_language(C)
find_package(MPI REQUIRED COMPONENTS C)
