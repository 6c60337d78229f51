/* Thread-local variables: each thread sees its own, made from the image's
 * template (the initialized ones, a rebased pointer among them) and zero
 * fill (the others). */
static __thread int counter = 7;
static __thread long zero_fill[64];
static const char label_text[] = "template";
__thread const char* fixture_label = label_text; /* exported: kept in the template */

int fixture_tlv_counter(void) { return counter; }
void fixture_tlv_set(int value) { counter = value; }
int* fixture_tlv_address(void) { return &counter; }
const char* fixture_tlv_label(void) { return fixture_label; }

/* The sum of the zero fill before it is written. */
long fixture_tlv_zero_fill(long value) {
    long sum = 0;
    for (int i = 0; i < 64; ++i) sum += zero_fill[i];
    zero_fill[63] = value;
    return sum;
}

/* The compiler keeps a, b, c, d, e and f in rsi, rdx, rcx, r8, r9 and r10
 * across the access: the thunk must give them back unchanged. */
long fixture_tlv_mix(long a, long b, long c, long d, long e, long f) {
    counter += 1;
    return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + counter;
}

#ifdef FIXTURE_TLV_ATEXIT
/* A thread-local destructor, as C++ registers one. */
extern void _tlv_atexit(void (*function)(void*), void* argument);
static void forget(void* argument) { (void)argument; }
void fixture_tlv_register(void) { _tlv_atexit(forget, 0); }
#endif
