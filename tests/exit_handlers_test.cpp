// The library adds almost nothing to the process's exit handlers. The C library keeps them in blocks of 32
// and, past the first block, frees each block as exit walks it, which a second thread that exits at the same
// time may still be reading: a program linked against the library must stay within the first block.
//
// This program records every registration itself: it defines __cxa_atexit and on_exit, which come before the
// C library's in the loader's search and forward to them. atexit needs no definition here, since each object
// carries its own copy, which calls __cxa_atexit.

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "quorl/quorl.h"

namespace {

// An exit handler, and the handle of the shared object that registered it where it is a destructor.
struct Registration {
  std::atomic<const void*> handler{nullptr};
  std::atomic<const void*> dso{nullptr};
};

constexpr int kMostRecorded = 4096;
// Zero before any constructor runs: the library registers its handlers while it loads, before this program's
// own statics are made.
std::array<Registration, kMostRecorded> recorded;
std::atomic<int> recorded_count{0};

void record(const void* handler, const void* dso) {
  const int at = recorded_count.fetch_add(1);
  if (at >= kMostRecorded) return;
  recorded[at].handler.store(handler);
  recorded[at].dso.store(dso);
}

template <class Function>
Function next_definition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* dso_handle) noexcept {
  using Register = int (*)(void (*)(void*), void*, void*);
  static const auto next = next_definition<Register>("__cxa_atexit");
  record(reinterpret_cast<const void*>(handler), dso_handle);
  return next(handler, argument, dso_handle);
}
// NOLINTEND(bugprone-reserved-identifier)

extern "C" int on_exit(void (*handler)(int, void*), void* argument) noexcept {
  using Register = int (*)(void (*)(int, void*), void*);
  static const auto next = next_definition<Register>("on_exit");
  record(reinterpret_cast<const void*>(handler), nullptr);
  return next(handler, argument);
}

namespace {

const link_map* object_of(const void* address) {
  Dl_info info;
  link_map* map = nullptr;
  if (address == nullptr || dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
    return nullptr;
  }
  return map;
}

const link_map* library_map() {
  void* library = dlopen(QUORL_LIBRARY_SONAME, RTLD_NOW | RTLD_NOLOAD);
  link_map* map = nullptr;
  if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, &map) != 0) return nullptr;
  return map;
}

// The file and offset of an address, for nm or addr2line.
std::string place_of(const void* address) {
  Dl_info info;
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "?";
  std::ostringstream place;
  place << info.dli_fname << "+0x" << std::hex
        << (reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  return place.str();
}

struct FromLibrary {
  int handlers = 0;
  int destructors = 0;
  std::string first;  // the places of the first few handlers
};

// The registrations of the library among the first `count`: its destructors by their handle, its other
// handlers by their place.
FromLibrary from_library(int count) {
  constexpr int kShown = 8;
  const link_map* library = library_map();
  EXPECT_NE(library, nullptr) << "the library is not loaded";
  FromLibrary found;
  count = std::min(count, kMostRecorded);
  for (int i = 0; i < count; ++i) {
    const void* dso = recorded[i].dso.load();
    const void* handler = recorded[i].handler.load();
    if (object_of(dso != nullptr ? dso : handler) != library) continue;
    if (++found.handlers <= kShown) found.first += "\n  " + place_of(handler);
    if (dso != nullptr) ++found.destructors;
  }
  return found;
}

// Made after the libraries have loaded and before main.
const int recorded_before_main = recorded_count.load();

void do_nothing() {}

TEST(ExitHandlers, RecordsThoseOfThisProgram) {
  const int count = recorded_count.load();
  ASSERT_EQ(std::atexit(do_nothing), 0);
  bool seen = false;
  for (int i = count; i < std::min(recorded_count.load(), kMostRecorded); ++i) {
    seen = seen || recorded[i].handler.load() == reinterpret_cast<const void*>(&do_nothing);
  }
  EXPECT_TRUE(seen);
}

TEST(ExitHandlers, LoadingTheLibraryRegistersAlmostNone) {
  constexpr int kMostAtLoad = 3;
  const FromLibrary at_load = from_library(recorded_before_main);
  EXPECT_LE(at_load.handlers, kMostAtLoad) << "the first handlers:" << at_load.first;
}

TEST(ExitHandlers, CallsRegisterNoDestructors) {
  const int before = from_library(recorded_count.load()).destructors;
  const quorl::TensorProperties props(quorl::Shape{8, 8});
  const quorl::Tensor product = quorl::Tensor::ones(props).matmul(quorl::Tensor::ones(props));
  EXPECT_EQ(product.sum().item<float>(), 512.0F);
  EXPECT_FALSE(product.to_string().empty());
  EXPECT_EQ(from_library(recorded_count.load()).destructors, before);
}

}  // namespace
