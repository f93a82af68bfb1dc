set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_compile_options(
  -Wall -Wextra
  $<$<BOOL:${QUORL_WERROR}>:-Werror>
  # Kernels say MulAdd where they mean it, so that results do not depend on the optimiser.
  -ffp-contract=off
  # Nothing reads errno after a math function, and setting it keeps loops from being vectorised.
  -fno-math-errno
  # Error texts name files from the source root.
  "-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/="
)

if(QUORL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all)
  add_compile_options(-fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUORL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORL_FUZZ needs clang, not ${CMAKE_CXX_COMPILER_ID}")
  endif()
  # Coverage for the fuzzer everywhere; only the fuzz targets link its driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
