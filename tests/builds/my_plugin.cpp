// A plug-in of another vendor, as a vendor writes one with the installed
// devkit: built by devkit_recipe_tests with the line of docs/devkit.md,
// word for word, and validated. Its texts and lists are libstdc++'s
// templates, whose instances are exported unless the export map holds them.
#include <tessiva/host_api.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

class CountCommand : public TzApiCallbackBase {
public:
    int run(TzApiGarmentId garment_id, std::int64_t, const char*) override {
        TzApiString handle = TzApiStringCreate();
        std::string name;
        if (TzApiGarmentNameGet(garment_id, handle) >= 0) {
            const char* text = TzApiStringGet(handle);
            if (text != nullptr) name = text;
        }
        TzApiStringRelease(handle);
        int answer = 0;
        TzApiWndMessageBox(("Counted the pieces of " + name).c_str(), TZAPI_MESSAGE_BOX_OK, &answer);
        return 0;
    }
};

CountCommand count_command;
const std::vector<std::string> labels = {"Count Pieces", "Count Seams"};

}  // namespace

int TzApiPluginInit() {
    TzApiIdentifierSet("com.othervendor.counter");
    TzApiPluginNameSet("Counter");
    for (std::size_t id = 0; id < labels.size(); ++id) {
        TzApiMenuFunctionAdd(labels[id].c_str(), &count_command, static_cast<std::int64_t>(id));
    }
    return 1;
}
