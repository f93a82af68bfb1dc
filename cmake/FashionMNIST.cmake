# Unpacks the Fashion-MNIST images of the Debian package dataset-fashion-mnist into the build folder as the
# plain IDX files that MNISTDataset reads, and sets QUORL_FASHION_MNIST_DIR to that folder. Nothing is
# downloaded; without the package the variable stays empty.
set(QUORL_FASHION_MNIST_SOURCE "/usr/share/datasets/fashion-mnist" CACHE PATH
    "Folder of the gzipped Fashion-MNIST IDX files")
set(QUORL_FASHION_MNIST_DIR "")

set(_fashion_mnist_files
  train-images-idx3-ubyte train-labels-idx1-ubyte t10k-images-idx3-ubyte t10k-labels-idx1-ubyte)
set(_fashion_mnist_target "${CMAKE_BINARY_DIR}/data/fashion-mnist")
find_program(QUORL_GUNZIP gunzip)

set(_fashion_mnist_complete TRUE)
foreach(_file IN LISTS _fashion_mnist_files)
  if(NOT EXISTS "${QUORL_FASHION_MNIST_SOURCE}/${_file}.gz" OR NOT QUORL_GUNZIP)
    set(_fashion_mnist_complete FALSE)
  endif()
endforeach()

if(_fashion_mnist_complete)
  file(MAKE_DIRECTORY "${_fashion_mnist_target}")
  foreach(_file IN LISTS _fashion_mnist_files)
    set(_source "${QUORL_FASHION_MNIST_SOURCE}/${_file}.gz")
    set(_output "${_fashion_mnist_target}/${_file}")
    if(NOT EXISTS "${_output}" OR "${_source}" IS_NEWER_THAN "${_output}")
      # Unpacked beside the target and then renamed, so that an interrupted run leaves no short file.
      execute_process(COMMAND "${QUORL_GUNZIP}" -c "${_source}" OUTPUT_FILE "${_output}.part"
                      RESULT_VARIABLE _result)
      if(NOT _result EQUAL 0)
        message(FATAL_ERROR "Unpacking ${_source} failed: ${_result}")
      endif()
      file(RENAME "${_output}.part" "${_output}")
    endif()
  endforeach()
  set(QUORL_FASHION_MNIST_DIR "${_fashion_mnist_target}")
else()
  message(STATUS "Fashion-MNIST not found in ${QUORL_FASHION_MNIST_SOURCE} (package dataset-fashion-mnist)")
endif()
