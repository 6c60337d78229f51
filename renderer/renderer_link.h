// The import job's one way to ask a running renderer whether the garment
// arrived. The job's own tests replace it.
#pragma once

#include <string>

class RendererLink {
public:
    virtual ~RendererLink() = default;
    // true when the renderer of process_id reports the garment's active model set.
    virtual bool confirm_import(const std::string& garment_name, int process_id) = 0;
};

// The real link: the live library loader and the scene search.
RendererLink& live_renderer_link();
