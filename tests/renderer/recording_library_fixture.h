// A bundle whose live library is the recording library, in a fresh root.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "renderer/installation_layout.h"
#include "tests/renderer/recording_live_library.h"
#include "tests/renderer/renderer_test_support.h"

namespace renderer_test {

class RecordingLibraryTest : public RootedTest {
protected:
    void SetUp() override {
        RootedTest::SetUp();
        root.install("9");
        fs::create_directories(root.under("/Library/Application Support/Vantaro9"));
        library_path = vantaro_program_folder(BundleVariant::PLAIN, 9) + "zelvantarolive6.so";
        fs::copy_file(RECORDING_LIBRARY, library_path);
    }

    // The record of the library that the loader has loaded, null before.
    RecordingLiveLibraryRecord* record() const {
        void* handle = dlopen(library_path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr) return nullptr;
        void* symbol = dlsym(handle, "recording_live_library_record");
        dlclose(handle);
        RecordingLiveLibraryRecordFunction function = nullptr;
        std::memcpy(&function, &symbol, sizeof function);
        return function == nullptr ? nullptr : function();
    }

    std::string library_path;
};

}  // namespace renderer_test
