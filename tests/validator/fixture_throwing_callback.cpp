// A faulty plug-in for the validator's tests: the shipped plug-in's logic,
// but the "Settings" command is served by an object whose run lets an
// exception out into the host. The library is linked with
// --wrap=TzApiMenuFunctionAdd, so the logic's registrations come here.
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "shell/host_api.h"

extern "C" int __real_TzApiMenuFunctionAdd(const char* label, TzApiCallbackBase* callback, std::int64_t callback_id);

namespace {

class ThrowingSettings : public TzApiCallbackBase {
public:
    int run(TzApiGarmentId, std::int64_t, const char*) override {
        throw std::runtime_error("the settings window is not ready");
    }
};

ThrowingSettings throwing_settings;

}  // namespace

extern "C" int __wrap_TzApiMenuFunctionAdd(const char* label, TzApiCallbackBase* callback, std::int64_t callback_id) {
    if (label != nullptr && std::strcmp(label, "Settings") == 0) callback = &throwing_settings;
    return __real_TzApiMenuFunctionAdd(label, callback, callback_id);
}
