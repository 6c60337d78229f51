#include "renderer/renderer_link.h"

#include "renderer/import_confirmation.h"

namespace {

class LiveRendererLink : public RendererLink {
public:
    bool confirm_import(const std::string& garment_name, int process_id) override {
        return ::confirm_import(garment_name, process_id);
    }
};

}  // namespace

RendererLink& live_renderer_link() {
    // Never destroyed: jobs may still poll through it while the host quits.
    static LiveRendererLink& link = *new LiveRendererLink;
    return link;
}
