// A host string handle held for one scope: created at once, released when
// the scope ends, on every path.
#pragma once

#include <string>

#include "shell/host_api.h"

class HostString {
public:
    HostString() : handle_(TzApiStringCreate()) {}
    ~HostString() { TzApiStringRelease(handle_); }
    HostString(const HostString&) = delete;
    HostString& operator=(const HostString&) = delete;

    TzApiString handle() const { return handle_; }
    // A copy of the text the host put into the handle.
    std::string text() const {
        const char* text = TzApiStringGet(handle_);
        return text ? text : "";
    }

private:
    TzApiString handle_;
};
