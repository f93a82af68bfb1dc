/*
 * Repeats the step with no exit condition, which keeps the header's noreturn promise.
 */
#include "process_end/loop_without_unwind_tables.h"

void loop_without_unwind_tables(void (*step)(void*), void* argument) {
  for (;;) step(argument);
}
