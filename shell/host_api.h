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

extern "C" {

TzApiString TzApiStringCreate();
const char* TzApiStringGet(TzApiString handle);
void TzApiStringRelease(TzApiString handle);

int TzApiHostApplicationGet(TzApiString handle);
int TzApiIdentifierSet(const char* identifier);
int TzApiPluginNameSet(const char* name);
int TzApiMenuFunctionAdd(const char* label, TzApiCallbackBase* callback, std::int64_t callback_id);
int TzApiMenuFunctionReloadAdd();

int TzApiGarmentNameGet(TzApiGarmentId garment_id, TzApiString handle);
int TzApiRenderExport3DObject(TzApiGarmentId garment_id, const char* options);

int TzApiUpdateSessionFunctionSet_v2(TzApiCallbackBase* callback);
// The one host function that may be called from any thread.
int TzApiUpdateSessionFunctionRequest_v2(const char* identifier, std::int64_t callback_id,
                                         const char* data);

int TzApiWndMessageBox(const char* text, int style, int* answer);
int TzApiWndHTMLCreateUrl(const char* page, const char* title, const char* options,
                          TzApiIntPair size, TzApiIntPair minimum_size, TzApiWindowId* window_id);
int TzApiWndHTMLEventRegister(TzApiWindowId window_id, int event_kind, TzApiCallbackBase* callback,
                              std::int64_t callback_id);
int TzApiWndHTMLMessageSend(TzApiWindowId window_id, const char* text);
int TzApiWndHTMLClose(TzApiWindowId window_id);

// The plug-in's one exported function.
int TzApiPluginInit();

}  // extern "C"
