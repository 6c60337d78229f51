// Piece Counter with one fault: its entry registers the label of its first
// menu command a second time.
#include "shell/host_api.h"
#include "tests/validator/piece_counter_faults.h"

namespace {
class Again : public TzApiCallbackBase {
public:
    int run(TzApiGarmentId, std::int64_t, const char*) override { return 0; }
} again;
}  // namespace

extern "C" void piece_counter_fault_at_entry() { TzApiMenuFunctionAdd("Count Pieces", &again, 9); }
