// Piece Counter with one fault: a static constructor of the library sets
// flush-to-zero and denormals-are-zero for the whole main thread, as code
// built with fast-math options does.
#include <xmmintrin.h>

#include "tests/validator/piece_counter_faults.h"

namespace {
struct FastMath {
    FastMath() { _mm_setcsr(_mm_getcsr() | 0x8040); }
} fast_math;
}  // namespace
