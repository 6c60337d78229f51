// The host's plug-in interface as this plug-in uses it: the functions of the
// host library libTzPluginAPI and the callback base class. Everything in the
// plug-in that talks to the host goes through the declarations here, so the
// logic builds against any library that provides them (the real host library
// or the stand-in under devkit/host/).
#pragma once

#include <cstdint>

// Opaque, pointer-sized handle of a text owned by the host.
using TzApiString = void*;

// Opaque, pointer-sized garment id; the plug-in only hands it back.
using TzApiGarmentId = void*;

// Window id of an HTML window of the host.
using TzApiWindowId = std::uint64_t;

// Two 32-bit integers passed by value in one 8-byte argument, the first one
// in the low half.
struct TzApiIntPair {
    std::int32_t first;
    std::int32_t second;
};
static_assert(sizeof(TzApiIntPair) == 8, "an integer pair travels in one 8-byte argument");

// Base class of every object that the host calls back. The host keeps only
// the object's address and calls run on its main thread.
class TzApiCallbackBase {
public:
    virtual ~TzApiCallbackBase() = default;
    // garment_id: handed back unchanged; callback_id: from the registration
    // or request; data: a NUL-terminated text (may be empty).
    virtual int run(TzApiGarmentId garment_id, std::int64_t callback_id, const char* data) = 0;
};

// Message box styles.
constexpr int TZAPI_MESSAGE_BOX_OK = 0;
constexpr int TZAPI_MESSAGE_BOX_OK_CANCEL = 1;
// Answer of a style-1 message box that the user declined.
constexpr int TZAPI_MESSAGE_BOX_DECLINED = 2;

// Event kinds of an HTML window: the page is ready for its values, and the
// page sent a text.
constexpr int TZAPI_HTML_EVENT_PAGE_READY = 4;
constexpr int TZAPI_HTML_EVENT_PAGE_MESSAGE = 2;

// Marks a plug-in's entry: exported with default visibility, so that a
// plug-in built with -fvisibility=hidden still has it.
#define TZAPI_PLUGIN_ENTRY __attribute__((visibility("default")))

extern "C" {

// Each function is tagged with the threads it may be called on:
// [main-thread] only on the host's main thread (inside the entry or a
// callback), [thread-safe] on any thread. Results are 0 or above on success,
// a negative code on failure. None of them throws.

// [main-thread] A new empty text handle.
TzApiString TzApiStringCreate() noexcept;
// [main-thread] The handle's NUL-terminated text; valid until the handle is
// released, so copy it at once.
const char* TzApiStringGet(TzApiString handle) noexcept;
// [main-thread] Ends the handle.
void TzApiStringRelease(TzApiString handle) noexcept;

// [main-thread] Fills handle with the host-application text (it holds the
// host's version).
int TzApiHostApplicationGet(TzApiString handle) noexcept;
// [main-thread] The plug-in's identifier; the host copies it.
int TzApiIdentifierSet(const char* identifier) noexcept;
// [main-thread] The plug-in's name; the host copies it.
int TzApiPluginNameSet(const char* name) noexcept;
// [main-thread] A menu command: a pick calls callback->run with callback_id.
int TzApiMenuFunctionAdd(const char* label, TzApiCallbackBase* callback, std::int64_t callback_id) noexcept;
// [main-thread]
int TzApiMenuFunctionReloadAdd() noexcept;

// [main-thread] Fills handle with the garment's name.
int TzApiGarmentNameGet(TzApiGarmentId garment_id, TzApiString handle) noexcept;
// [main-thread] Exports the garment as the JSON options say; 0 once the file
// is written.
int TzApiRenderExport3DObject(TzApiGarmentId garment_id, const char* options) noexcept;

// [main-thread] Later update-session requests go to callback.
int TzApiUpdateSessionFunctionSet_v2(TzApiCallbackBase* callback) noexcept;
// [thread-safe] The one host function that may be called from any thread:
// the host later calls the registered callback's run on its main thread
// with callback_id and a copy of data.
int TzApiUpdateSessionFunctionRequest_v2(const char* identifier, std::int64_t callback_id, const char* data) noexcept;

// [main-thread] Returns once the user has answered; style 1 may be declined
// (answer TZAPI_MESSAGE_BOX_DECLINED).
int TzApiWndMessageBox(const char* text, int style, int* answer) noexcept;
// [main-thread] Opens an HTML window of the host on page.
int TzApiWndHTMLCreateUrl(const char* page, const char* title, const char* options, TzApiIntPair size,
                          TzApiIntPair minimum_size, TzApiWindowId* window_id) noexcept;
// [main-thread] The window's event of event_kind calls callback->run with
// callback_id and the event's text.
int TzApiWndHTMLEventRegister(TzApiWindowId window_id, int event_kind, TzApiCallbackBase* callback,
                              std::int64_t callback_id) noexcept;
// [main-thread] The page gets text.
int TzApiWndHTMLMessageSend(TzApiWindowId window_id, const char* text) noexcept;
// [main-thread] Closes the window.
int TzApiWndHTMLClose(TzApiWindowId window_id) noexcept;

// [main-thread] The plug-in's one exported function, called once by the host
// after loading the library.
TZAPI_PLUGIN_ENTRY int TzApiPluginInit();

}  // extern "C"
