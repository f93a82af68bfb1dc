#pragma once

/// Calls `step(argument)` for good from a frame that has no unwind tables, as code built without them has.
[[noreturn]] void loop_without_unwind_tables(void (*step)(void*), void* argument);
