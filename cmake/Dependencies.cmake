find_package(PkgConfig REQUIRED)
find_package(TBB REQUIRED)
pkg_check_modules(Highway REQUIRED IMPORTED_TARGET libhwy)
pkg_check_modules(OpenBLAS REQUIRED IMPORTED_TARGET openblas)
