/*
 * Pins down how a call reaches an implementation: the device comes from the arguments, the back
 * end from the dispatcher's current setting for that device, and the mode from the calling
 * thread's gradient switch. These form a key into a per-function table, where an exact mode slot
 * is preferred to the Any slot. The dispatch tests fill a table, call through it and read the
 * result or the error text. Registrations stay in the process-wide dispatcher, and registering the
 * same name and key twice throws.
 */
#include "quorl/dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <any>
#include <barrier>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "backends/backend_init.h"
#include "quorl/autograd/grad_guard.h"
#include "quorl/gpu.h"
#include "quorl/operations.h"
#include "support/errors.h"

namespace quorl {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The Any slot serves both gradient modes where no exact slot is filled; a call itself asks for
// one of the two exact modes.
constexpr dispatch_key_t kCpuAny{device_t::CPU, backend_t::SIMD, dispatch_mode_t::Any};
constexpr dispatch_key_t kCpuDisabled{device_t::CPU, backend_t::SIMD, dispatch_mode_t::GradDisabled};
constexpr dispatch_key_t kCpuEnabled{device_t::CPU, backend_t::SIMD, dispatch_mode_t::GradEnabled};

// The different offsets tell which function ran: for 10 this one gives 11 and the next one 12.
int answer_any(device_t /*device*/, int value) { return value + 1; }
int answer_disabled(device_t /*device*/, int value) { return value + 2; }
void throw_runtime_error(device_t /*device*/) { throw std::runtime_error("plain failure"); }
// QUORL_THROW raises an exception that dispatch wraps with the function name, while the
// std::runtime_error above passes through unchanged.
void throw_exception(device_t /*device*/) { QUORL_THROW("inner failure"); }
void write_through(const TensorProperties& /*props*/, long& out) { out = 7; }

// Each test registers its own names, so that they can share the process-wide dispatcher.
int call_answer(const FunctionTable& table, int value) {
  // The signature is spelled out because the stored function is matched by its exact type. The
  // device_t argument is what selects the device.
  return Dispatcher::instance().call<int, device_t, int>(table, device_t::CPU, value);
}

// Returns an empty text when nothing is thrown, so a missing exception fails the callers' checks
// for an expected text.
std::string message_of(const std::function<void()>& statement) {
  try {
    statement();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(DispatchKey, PrintsItsNumbersAndKeepsAnAnySlotPerPair) {
  std::ostringstream text;
  text << kCpuEnabled << "|" << kCpuAny << "|"
       << dispatch_key_t{device_t::GPU, backend_t::Vulkan, dispatch_mode_t::GradDisabled};
  EXPECT_EQ(text.str(),
            "Device(1) Backend(2) Mode(1)|Device(1) Backend(2) Mode(0)|Device(2) Backend(3) Mode(2)");

  // The twelve exact slots follow the documented formula; each pair's Any slot is none of them.
  std::vector<bool> used(dispatch_key_t::kSlots, false);
  for (const device_t device : {device_t::CPU, device_t::GPU}) {
    for (const backend_t backend : {backend_t::CPUNaive, backend_t::SIMD, backend_t::Vulkan}) {
      for (const dispatch_mode_t mode :
           {dispatch_mode_t::Any, dispatch_mode_t::GradEnabled, dispatch_mode_t::GradDisabled}) {
        const dispatch_key_t key{device, backend, mode};
        // Stops the test on failure, since the next lines use the index on the vector.
        ASSERT_LT(key.index(), used.size());
        EXPECT_FALSE(used[key.index()]) << key;
        used[key.index()] = true;
        if (mode != dispatch_mode_t::Any) {
          // Devices and back ends count from 1, hence the subtractions. CPU with SIMD is pair 3 *
          // 0 + 2 - 1 = 1 and has slots 2 and 3; GPU with Vulkan is pair 5 and has slots 10 and
          // 11.
          const std::size_t pair =
              3 * (static_cast<std::size_t>(device) - 1) + static_cast<std::size_t>(backend) - 1;
          EXPECT_EQ(key.index(), 2 * pair + static_cast<std::size_t>(mode) - 1);
        }
      }
    }
  }
  EXPECT_FALSE((dispatch_key_t{device_t::CPU, backend_t{9}, dispatch_mode_t::Any}.is_valid()));
}

TEST(GradMode, IsPerThreadAndTheGuardRestoresIt) {
  EXPECT_TRUE(autograd_is_enabled());
  {
    NoGradGuard outer;
    EXPECT_FALSE(autograd_is_enabled());
    // Starts as false, so that true must come from the new thread, which has a switch of its own
    // and begins enabled.
    bool other_thread = false;
    std::thread([&] { other_thread = autograd_is_enabled(); }).join();
    EXPECT_TRUE(other_thread);
    {
      NoGradGuard inner;
      EXPECT_FALSE(autograd_is_enabled());
    }
    // The inner guard puts back the mode it found, which was disabled, and does not simply enable
    // gradients.
    EXPECT_FALSE(autograd_is_enabled());
  }
  EXPECT_TRUE(autograd_is_enabled());
}

// Reads the shared instance, so it holds as long as no other test switches a back end or registers
// a device there.
TEST(Dispatcher, AfterConstructionKnowsBothDevices) {
  const Dispatcher& dispatcher = Dispatcher::instance();
  EXPECT_TRUE(dispatcher.has_device(device_t::CPU));
  EXPECT_TRUE(dispatcher.has_device(device_t::GPU));
  EXPECT_FALSE(dispatcher.has_device(device_t{3}));
  EXPECT_EQ(dispatcher.get_current_backend(device_t::CPU), backend_t::SIMD);
  EXPECT_EQ(dispatcher.get_current_backend(device_t::GPU), backend_t::Vulkan);
  // Back ends are not recorded per device.
  EXPECT_TRUE(dispatcher.has_backend(device_t::CPU, backend_t::Vulkan));
  EXPECT_FALSE(dispatcher.has_backend(device_t::CPU, backend_t::CPUNaive));
  EXPECT_ERROR(dispatcher.get_current_backend(device_t{7}), "Device Unknown device unsupported");
}

TEST(Dispatcher, ExactModeFirstThenAny) {
  FunctionTable& table = Dispatcher::instance().get_func_table("test_modes");
  table.add_func(kCpuAny, answer_any);
  table.add_func(kCpuDisabled, answer_disabled);
  // Tables are handed out by reference: find returns the very object that get_func_table gave, so
  // a registration made through one is seen through the other.
  EXPECT_EQ(&Dispatcher::instance().find("test_modes"), &table);

  // No GradEnabled slot is filled, so the default mode lands on Any and gives 10 + 1. Under the
  // guard the exact slot wins and gives 10 + 2.
  EXPECT_EQ(call_answer(table, 10), 11);
  NoGradGuard no_grad;
  EXPECT_EQ(call_answer(table, 10), 12);
}

// Both threads call through one table and differ in their gradient mode. If the mode or the chosen
// function were kept in shared state, some calls would return the other function's value.
TEST(Dispatcher, ThreadsInDifferentGradModesReachDifferentFunctionsAtOnce) {
  FunctionTable& table = Dispatcher::instance().get_func_table("test_threads");
  table.add_func(kCpuAny, answer_any);
  table.add_func(kCpuDisabled, answer_disabled);

  constexpr int kCalls = 20000;
  // Holds each thread until both have set their mode, so that the loops can overlap.
  std::barrier start(2);
  int wrong[2] = {0, 0};
  const auto run = [&](bool enabled, int expected, int& errors) {
    autograd_set_enabled(enabled);
    start.arrive_and_wait();
    // The comparison is evaluated before +=, so each wrong answer adds one.
    for (int i = 0; i < kCalls; ++i) errors += call_answer(table, i) != i + expected;
  };
  // std::thread copies its arguments, so the int& parameter needs std::ref. Each thread has its
  // own counter, which is read after the joins.
  std::thread disabled(run, false, 2, std::ref(wrong[1]));
  std::thread enabled(run, true, 1, std::ref(wrong[0]));
  disabled.join();
  enabled.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
  EXPECT_TRUE(autograd_is_enabled()) << "the mode of one thread leaks into another";
}

TEST(Dispatcher, RepeatedRegistrationKeepsTheFirst) {
  FunctionTable& table = Dispatcher::instance().get_func_table("test_repeat");
  table.add_func(kCpuAny, answer_any);
  // The refused registration must leave the slot as it was: the call below still gives 0 + 1 from
  // answer_any, not 0 + 2.
  EXPECT_ERROR(table.add_func(kCpuAny, answer_disabled),
               "Function test_repeat allready registered for {}Device(1) Backend(2) Mode(0)");
  EXPECT_EQ(call_answer(table, 0), 1);

  // So does the whole CPU back end registered twice.
  Dispatcher fresh;
  // A newly constructed Dispatcher already holds the CPU functions, so running cpu_init on it
  // meets a filled slot.
  EXPECT_ERROR(cpu_init(fresh),
               "Function make_empty_tensor allready registered for {}Device(1) Backend(2) Mode(0)");
}

TEST(Dispatcher, WrapsExceptionsOnlyAndOncePerLevel) {
  Dispatcher& dispatcher = Dispatcher::instance();
  FunctionTable& inner = dispatcher.get_func_table("test_inner");
  inner.add_func(kCpuAny, throw_exception);
  FunctionTable& outer = dispatcher.get_func_table("test_outer");
  // Unary + turns the captureless lambda into a plain function pointer, the same kind of value as
  // the named functions registered elsewhere.
  outer.add_func(
      kCpuAny, +[](device_t device) {
        Dispatcher::instance().call<void, device_t>(Dispatcher::instance().find("test_inner"), device);
      });
  FunctionTable& plain = dispatcher.get_func_table("test_plain");
  plain.add_func(kCpuAny, throw_runtime_error);

  // The throw leaves two nested calls and gains one prefix at each. Read from the left, the text
  // names test_outer, then test_inner, then the file of the original throw and its message.
  const std::string nested = message_of([&] { dispatcher.call<void, device_t>(outer, device_t::CPU); });
  EXPECT_THAT(nested, StartsWith("include/quorl/dispatch/dispatcher.h: "));
  EXPECT_THAT(nested,
              HasSubstr(": Dispatch failed for function test_outer, exception: include/quorl/dispatch/"
                        "dispatcher.h: "));
  EXPECT_THAT(nested, HasSubstr(": Dispatch failed for function test_inner, exception: "));
  EXPECT_THAT(nested, HasSubstr("dispatcher_test.cpp: "));
  EXPECT_THAT(nested, HasSubstr(": inner failure"));

  EXPECT_EQ(message_of([&] { dispatcher.call<void, device_t>(plain, device_t::CPU); }), "plain failure");
  // The type survives as well as the text, so a caller can still catch std::runtime_error.
  EXPECT_THROW((dispatcher.call<void, device_t>(plain, device_t::CPU)), std::runtime_error);
}

TEST(Dispatcher, WrongSignatureIsABadAnyCast) {
  FunctionTable& table = Dispatcher::instance().get_func_table("test_signature");
  table.add_func(kCpuAny, answer_any);
  // The int result is not converted to long: the stored pointer must have exactly the type asked
  // for.
  EXPECT_THROW((Dispatcher::instance().call<long, device_t, int>(table, device_t::CPU, 1)),
               std::bad_any_cast);
  // A filled exact slot of another signature does not fall back to the Any slot.
  table.add_func(kCpuDisabled, throw_exception);
  // throw_exception returns void and takes no int, so the exact slot cannot serve this call.
  // Falling back to the Any slot would return 1 + 1 = 2 without an exception.
  NoGradGuard no_grad;
  EXPECT_THROW(call_answer(table, 1), std::bad_any_cast);
}

TEST(Dispatcher, ReferenceParametersAreWrittenByTheImplementation) {
  FunctionTable& table = Dispatcher::instance().get_func_table("test_reference");
  table.add_func(kCpuAny, write_through);
  long out = 0;
  // The template arguments are written with their references, so that out itself reaches the
  // function and not a copy. The properties stand on the CPU by default and so supply the device.
  Dispatcher::instance().call<void, const TensorProperties&, long&>(table, TensorProperties({2}), out);
  EXPECT_EQ(out, 7);
}

TEST(Dispatcher, LookupFailures) {
  Dispatcher& dispatcher = Dispatcher::instance();
  // The name has no table, so the lookup fails before any dispatch begins and the message lacks
  // the dispatch prefix.
  const std::string unknown = message_of([&] { dispatcher.find("test_nowhere"); });
  EXPECT_THAT(unknown, HasSubstr(": Function test_nowhere not found in dispatcher"));
  EXPECT_THAT(unknown, Not(HasSubstr("Dispatch failed")));

  FunctionTable& table = dispatcher.get_func_table("test_enabled_only");
  table.add_func(kCpuEnabled, answer_any);
  EXPECT_EQ(call_answer(table, 1), 2);
  // From here on calls ask for Mode(2). Neither that slot nor Any is filled, and the function for
  // the enabled mode is not taken as a substitute.
  NoGradGuard no_grad;
  EXPECT_ERROR(call_answer(table, 1), "Dispatch failed for function test_enabled_only, exception: ");
  EXPECT_ERROR(call_answer(table, 1),
               "Function test_enabled_only implementation not found for Device(1) Backend(2) Mode(2)");
  // The GPU has no implementation, and the key names the one asked for.
  EXPECT_ERROR((dispatcher.call<int, device_t, int>(table, device_t::GPU, 1)),
               "not found for Device(2) Backend(3) Mode(2)");
}

TEST(Dispatcher, DeviceComesFromTheArguments) {
  Dispatcher& dispatcher = Dispatcher::instance();
  FunctionTable& table = dispatcher.get_func_table("test_devices");
  table.add_func(
      kCpuAny, +[](const TensorProperties&, const TensorProperties&) { return 1; });
  table.add_func(
      dispatch_key_t{device_t::GPU, backend_t::Vulkan, dispatch_mode_t::Any},
      +[](const TensorProperties&, const TensorProperties&) { return 2; });
  // Passes two sets of properties and no bare device_t, so the device has to be worked out from
  // both. The result tells which slot was taken: 1 for the CPU, 2 for the GPU.
  const auto call = [&](device_t a, long a_id, device_t b, long b_id) {
    return dispatcher.call<int, const TensorProperties&, const TensorProperties&>(
        table, TensorProperties({2}, a, dtype_t::Float32, a_id),
        TensorProperties({2}, b, dtype_t::Float32, b_id));
  };
  EXPECT_EQ(call(device_t::CPU, 0, device_t::CPU, 0), 1);
  // The index of CPU tensors plays no part.
  EXPECT_EQ(call(device_t::CPU, 0, device_t::CPU, 3), 1);
  EXPECT_EQ(call(device_t::GPU, 1, device_t::GPU, 1), 2);
  // The devices are compared inside the dispatch, so the error carries the function name; the next
  // check finds the cause in the message of the same call.
  EXPECT_ERROR(call(device_t::CPU, 0, device_t::GPU, 0),
               "Dispatch failed for function test_devices, exception: ");
  EXPECT_ERROR(call(device_t::CPU, 0, device_t::GPU, 0),
               "Objects with different target devices used as arguments in a call!");
  // Two GPUs are two devices.
  EXPECT_ERROR(call(device_t::GPU, 0, device_t::GPU, 1),
               "Objects with different target devices used as arguments in a call!");

  FunctionTable& no_device = dispatcher.get_func_table("test_no_device");
  no_device.add_func(
      kCpuAny, +[](int value, const Tensor&, const std::vector<Tensor>&) { return value; });
  // An int, an undefined tensor and an empty list name no device, so the call fails although a CPU
  // function is registered.
  EXPECT_ERROR(
      (dispatcher.call<int, int, const Tensor&, const std::vector<Tensor>&>(no_device, 1, Tensor(), {})),
      "Dispatch failed for function test_no_device, exception: ");
  // A list that has members, all of them undefined, gives no device either.
  EXPECT_ERROR((dispatcher.call<int, int, const Tensor&, const std::vector<Tensor>&>(no_device, 1, Tensor(),
                                                                                     {Tensor(), Tensor()})),
               "Device is undefined");
}

// A local dispatcher keeps the switched back end away from the other tests, which share the
// process-wide one.
TEST(Dispatcher, CurrentBackendRedirectsEveryCall) {
  Dispatcher dispatcher;
  FunctionTable& table = dispatcher.get_func_table("test_backend");
  table.add_func(kCpuAny, answer_any);
  const auto call = [&] { return dispatcher.call<int, device_t, int>(table, device_t::CPU, 1); };

  // The table stays the same while the call looks for another slot in it. Number 9, which is no
  // valid back end, also has to end in the not-found error.
  dispatcher.set_current_backend(device_t::CPU, backend_t::CPUNaive);
  EXPECT_ERROR(call(), "Function test_backend implementation not found for Device(1) Backend(1) Mode(1)");
  dispatcher.set_current_backend(device_t::CPU, backend_t::Vulkan);
  EXPECT_ERROR(call(), "not found for Device(1) Backend(3) Mode(1)");
  dispatcher.set_current_backend(device_t::CPU, backend_t{9});
  EXPECT_ERROR(call(), "not found for Device(1) Backend(9) Mode(1)");
  dispatcher.set_current_backend(device_t::CPU, backend_t::SIMD);
  EXPECT_EQ(call(), 2);

  // A device registered without a current back end.
  dispatcher.register_backend(device_t{3}, backend_t::SIMD);
  // An unknown device such as 7 gives a worded error. This one is known but has no current back
  // end, and that lookup throws std::out_of_range instead.
  EXPECT_THROW(dispatcher.get_current_backend(device_t{3}), std::out_of_range);
}

TEST(Dispatcher, EveryCpuKernelResolvesInBothGradModes) {
  const char* const any_mode[] = {"make_empty_tensor",
                                  "make_tensor_from_blob",
                                  "clone_tensor",
                                  "stack_tensors",
                                  "cat_tensors",
                                  "make_tensor_from_shared_mem_file",
                                  "fill_zero_tensor",
                                  "fill_tensor",
                                  "fill_uniform_tensor",
                                  "fill_normal_tensor",
                                  "softmax_last_dim",
                                  "softmax_fwd",
                                  "softmax_bwd",
                                  "log_softmax_last_dim_fwd",
                                  "log_softmax_last_dim_bwd",
                                  "nll_loss_fwd",
                                  "nll_loss_bwd",
                                  "bce_loss_fwd",
                                  "bce_loss_bwd",
                                  "conv2d_fwd",
                                  "conv_transpose2d_fwd",
                                  "conv_transpose2d_bwd",
                                  "avg_pool2d_fwd",
                                  "avg_pool2d_bwd",
                                  "max_pool2d_fwd",
                                  "max_pool2d_bwd",
                                  "upsample_fwd",
                                  "upsample_bwd",
                                  "batchnorm2d_fwd",
                                  "batchnorm2d_bwd",
                                  "relu_fwd",
                                  "relu_bwd",
                                  "leaky_relu_fwd",
                                  "leaky_relu_bwd",
                                  "sigmoid_fwd",
                                  "sigmoid_bwd",
                                  "silu_fwd",
                                  "silu_bwd",
                                  "clamp_fwd",
                                  "clamp_bwd",
                                  "atan_fwd",
                                  "atan_bwd",
                                  "arange_fwd",
                                  "masked_select_fwd",
                                  "masked_select_bwd",
                                  "gather_fwd"};
  Dispatcher& dispatcher = Dispatcher::instance();
  // find throws for an unknown name, which ends the test at the first missing table. A table
  // without a fitting slot is reported by name and the loop goes on.
  for (const char* name : any_mode) {
    const FunctionTable& table = dispatcher.find(name);
    // A call asks for one of these two modes, depending on its thread, so both have to resolve.
    EXPECT_TRUE(table.has(kCpuEnabled)) << name;
    EXPECT_TRUE(table.has(kCpuDisabled)) << name;
  }
  // The backward convolution exists only where gradients are recorded.
  EXPECT_TRUE(dispatcher.find("conv2d_bwd").has(kCpuEnabled));
  // Asking for the backward convolution under a NoGradGuard therefore ends in a not-found error.
  EXPECT_FALSE(dispatcher.find("conv2d_bwd").has(kCpuDisabled));
}

TEST(Operation, LooksItsNameUpAgainUntilItIsFound) {
  // constexpr makes the object const, so both the call and implement work on a const Operation;
  // the registered function is kept in the dispatcher.
  constexpr Operation<"test_late", int(device_t, int)> late;
  const std::string missing = message_of([&] { late(device_t::CPU, 1); });
  EXPECT_THAT(missing, HasSubstr("Function test_late not found in dispatcher"));
  EXPECT_THAT(missing, Not(HasSubstr("Dispatch failed")));

  // Has to follow the failed call on the same object: if that failure were remembered, the next
  // line would throw instead of giving 1 + 1.
  late.implement(Dispatcher::instance(), kCpuAny, answer_any);
  EXPECT_EQ(late(device_t::CPU, 1), 2);
  NoGradGuard no_grad;
  EXPECT_EQ(late(device_t::CPU, 5), 6);
}

TEST(GpuFacade, ServicesAreRegisteredForTheGpuOnly) {
  constexpr dispatch_key_t gpu_any{device_t::GPU, backend_t::Vulkan, dispatch_mode_t::Any};
  // The tables are looked up and inspected, but none of the services is called.
  for (const char* name : {"gpu_sync", "gpu_enable_validation", "gpu_available", "gpu_device_count",
                           "gpu_device_name", "gpu_device_memory_stats", "gpu_release_empty_segments",
                           "gpu_release_devices", "gpu_abandon_devices"}) {
    const FunctionTable& table = Dispatcher::instance().find(name);
    EXPECT_TRUE(table.has(gpu_any)) << name;
    EXPECT_FALSE(table.has(kCpuAny)) << name;
  }
}

}  // namespace
}  // namespace quorl
