"""Builds the quorl package, the module quorl.quorlpy with libquorl beside it, through the library's CMake build."""

import pathlib
import re

from skbuild import setup

ROOT = pathlib.Path(__file__).resolve().parent
# One version for the library and the package: the one that CMakeLists.txt declares.
VERSION = re.search(r"project\(quorl VERSION (\S+)", (ROOT / "CMakeLists.txt").read_text()).group(1)

cmake_args = [
    "-DCMAKE_BUILD_TYPE=Release",
    "-DQUORL_PYTHON_PACKAGE=ON",
    "-DQUORL_BUILD_PYTHON=ON",
    "-DQUORL_BUILD_TESTS=OFF",
    "-DQUORL_BUILD_EXAMPLES=OFF",
    "-DQUORL_BUILD_BENCHMARKS=OFF",
]
try:
    # pybind11 from PyPI, as an isolated build installs it, keeps its CMake files in the package.
    import pybind11

    cmake_args.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
except ImportError:
    pass

setup(
    name="quorl",
    version=VERSION,
    description="Tensors and deep learning for C++ and Python",
    python_requires=">=3.11",
    packages=["quorl"],
    package_dir={"": "python"},
    # CMake installs the package folder at the top of its prefix, which stands for python/ here.
    cmake_install_dir="python",
    cmake_args=cmake_args,
)
