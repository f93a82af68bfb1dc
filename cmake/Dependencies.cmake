find_package(PkgConfig REQUIRED)
find_package(TBB REQUIRED)
pkg_check_modules(Highway REQUIRED IMPORTED_TARGET libhwy)
pkg_check_modules(OpenBLAS REQUIRED IMPORTED_TARGET openblas)
# FindMPI probes its C interface with the C compiler; the library itself is C++ only.
enable_language(C)
find_package(MPI REQUIRED COMPONENTS C)
