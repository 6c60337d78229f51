// The host stand-in library called wrongly, as a faulty plug-in would: each
// misuse gets the function's error result and a misbehaviour record naming
// the function and what was wrong, and the stand-in goes on working.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devkit/host/host_standin.h"
#include "devkit/host/sim_records.h"

namespace {

using host_standin::Json;
using namespace sim_records;

// Gives the null-label case a real callback object, so that the label is the only thing wrong with
// that call. No test reaches run.
class NoCallback : public TzApiCallbackBase {
public:
    int run(TzApiGarmentId, std::int64_t, const char*) override { return 0; }
} no_callback;

// Keeps the order of the records. The default given to value lets a record without the observed
// field be passed over instead of raising an error.
std::vector<Json> misbehaviours() {
    std::vector<Json> found;
    for (const Json& record : host_standin::records()) {
        if (record.value(field::observed, "") == observed::misbehaviour) found.push_back(record);
    }
    return found;
}

// A handle that was created and released.
TzApiString released_handle() {
    TzApiString handle = TzApiStringCreate();
    TzApiStringRelease(handle);
    // The value handed back is already dead: it may only be passed to host functions that are
    // expected to refuse it.
    return handle;
}

const char* text_of(const char* text) { return text; }

// One row of the misuse table. The call is kept as a function because the table is built before
// any test's SetUp; run then, its record would not survive the reset.
struct Misuse {
    const char* name;
    std::function<int()> call;  // the function's result, or 0/1 for one without an int result
    int expected;
    const char* function;
    // Looked for anywhere in the record's description, so a row gives only the telling words, not
    // the whole sentence.
    const char* what_holds;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Misuse. A failure then shows the row's name instead of its bytes.
void PrintTo(const Misuse& misuse, std::ostream* out) { *out << misuse.name; }

class HostStandinMisuse : public ::testing::TestWithParam<Misuse> {
protected:
    // The records outlive a single test, and the test below expects exactly one misbehaviour, so
    // each row has to start from none.
    void SetUp() override { host_standin::reset(); }
};

TEST_P(HostStandinMisuse, GivesTheErrorResultAndRecordsWhatWasWrong) {
    const Misuse& misuse = GetParam();
    EXPECT_EQ(misuse.call(), misuse.expected);
    const std::vector<Json> found = misbehaviours();
    // Stops the test here when nothing was recorded, since found[0] is read next. One record also
    // means one fault reported per call: null_export_options passes a null garment as well, yet
    // only the options may be named.
    ASSERT_EQ(found.size(), 1u) << Json(host_standin::records()).dump();
    EXPECT_EQ(found[0][field::call], misuse.function);
    EXPECT_NE(found[0].value(field::what, "").find(misuse.what_holds), std::string::npos) << found[0].dump();
    // The stand-in still works afterwards.
    TzApiString handle = TzApiStringCreate();
    EXPECT_EQ(TzApiHostApplicationGet(handle), 0);
    EXPECT_NE(std::string(TzApiStringGet(handle)).find("Tessiva"), std::string::npos);
    TzApiStringRelease(handle);
}

const TzApiString made_up_handle = reinterpret_cast<TzApiString>(std::uintptr_t{0x1234});

// A refused call gives -3 for a bad argument and -1 for the wrong thread. TzApiStringGet has no
// int result, so its rows turn an empty text into 0 and any other into 1; they read the first
// character, which requires a non-null pointer even for a bad handle.
INSTANTIATE_TEST_SUITE_P(
    Calls, HostStandinMisuse,
    ::testing::Values(
        Misuse{"null_name", [] { return TzApiPluginNameSet(nullptr); }, -3, host_call::TzApiPluginNameSet, "name"},
        Misuse{"null_identifier", [] { return TzApiIdentifierSet(nullptr); }, -3, host_call::TzApiIdentifierSet,
               "identifier"},
        Misuse{"null_label", [] { return TzApiMenuFunctionAdd(nullptr, &no_callback, 0); }, -3,
               host_call::TzApiMenuFunctionAdd, "label"},
        Misuse{"null_menu_callback", [] { return TzApiMenuFunctionAdd("Menu", nullptr, 0); }, -3,
               host_call::TzApiMenuFunctionAdd, "callback object"},
        Misuse{"null_export_options", [] { return TzApiRenderExport3DObject(nullptr, nullptr); }, -3,
               host_call::TzApiRenderExport3DObject, "options"},
        Misuse{"null_message_box_text", [] { return TzApiWndMessageBox(nullptr, 0, nullptr); }, -3,
               host_call::TzApiWndMessageBox, "text"},
        Misuse{"null_window_title",
               [] {
                   // The id pointer and both pairs of numbers are given properly, which leaves the
                   // null title as the one fault.
                   TzApiWindowId id = 0;
                   return TzApiWndHTMLCreateUrl("/page.html", nullptr, "{}", {1, 1}, {1, 1}, &id);
               },
               -3, host_call::TzApiWndHTMLCreateUrl, "title"},
        Misuse{"null_page_message", [] { return TzApiWndHTMLMessageSend(1, nullptr); }, -3,
               host_call::TzApiWndHTMLMessageSend, "text"},
        Misuse{"null_event_callback", [] { return TzApiWndHTMLEventRegister(1, 4, nullptr, 0); }, -3,
               host_call::TzApiWndHTMLEventRegister, "callback object"},
        Misuse{"null_request_data", [] { return TzApiUpdateSessionFunctionRequest_v2("id", 1, nullptr); }, -3,
               host_call::TzApiUpdateSessionFunctionRequest_v2, "data"},
        Misuse{"null_handle_read", [] { return *TzApiStringGet(nullptr) == '\0' ? 0 : 1; }, 0,
               host_call::TzApiStringGet, "a null pointer, which is no host string handle"},
        Misuse{"made_up_handle_read", [] { return *TzApiStringGet(made_up_handle) == '\0' ? 0 : 1; }, 0,
               host_call::TzApiStringGet, "0x1234, which is no host string handle"},
        Misuse{"made_up_handle_filled", [] { return TzApiHostApplicationGet(made_up_handle); }, -3,
               host_call::TzApiHostApplicationGet, "no host string handle"},
        Misuse{"released_handle_read", [] { return *text_of(TzApiStringGet(released_handle())) == '\0' ? 0 : 1; }, 0,
               host_call::TzApiStringGet, "used after its release"},
        Misuse{"released_handle_filled", [] { return TzApiGarmentNameGet(nullptr, released_handle()); }, -3,
               host_call::TzApiGarmentNameGet, "used after its release"},
        Misuse{"handle_released_twice",
               [] {
                   // The helper has already released the handle once, so this is the second
                   // release. The function returns nothing; the 0 only fills the table's result.
                   TzApiStringRelease(released_handle());
                   return 0;
               },
               0, host_call::TzApiStringRelease, "released twice"},
        Misuse{"message_box_off_the_main_thread",
               [] {
                   // Starts at a value other than the expected -1, so the result must come from
                   // the thread's call. The join makes it visible here before it is returned.
                   int result = 0;
                   std::thread([&] { result = TzApiWndMessageBox("Hello", 0, nullptr); }).join();
                   return result;
               },
               -1, host_call::TzApiWndMessageBox, "off the host's main thread"},
        Misuse{"string_created_off_the_main_thread",
               [] {
                   // Starts as a non-null value: the null that the row expects can then only have
                   // come from the call on the other thread.
                   TzApiString handle = made_up_handle;
                   std::thread([&] { handle = TzApiStringCreate(); }).join();
                   return handle == nullptr ? 0 : 1;
               },
               0, host_call::TzApiStringCreate, "off the host's main thread"}),
    [](const ::testing::TestParamInfo<Misuse>& misuse) { return std::string(misuse.param.name); });

// The counterpart of the two wrong-thread rows above: plug-in jobs make this request from their
// own threads, so it must succeed there and leave no misbehaviour. The starting -99 cannot be
// mistaken for the expected 0.
TEST(HostStandin, TakesTheUpdateSessionRequestFromAnyThread) {
    host_standin::reset();
    int result = -99;
    std::thread([&] { result = TzApiUpdateSessionFunctionRequest_v2("id", 1, "done"); }).join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(misbehaviours().empty());
    // The thread has been joined, so the request is already there and no waiting time is needed.
    const auto taken = host_standin::take_update_requests(std::chrono::milliseconds(0));
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].data, "done");
}

TEST(HostStandin, CountsOnlyLiveHandlesAndKeepsEachTextUntilItsRelease) {
    host_standin::reset();
    // Later counts are compared with this one, so the test does not depend on how many handles
    // were open before it.
    const int before = host_standin::open_string_handles();
    TzApiString first = TzApiStringCreate();
    TzApiString second = TzApiStringCreate();
    EXPECT_NE(first, second);
    TzApiHostApplicationGet(first);
    const char* text = TzApiStringGet(first);
    EXPECT_EQ(host_standin::open_string_handles(), before + 2);
    TzApiStringRelease(second);
    // Released twice on purpose: the count must stay at before + 1 instead of dropping to before,
    // and this is the single misbehaviour expected at the end.
    TzApiStringRelease(second);
    EXPECT_EQ(host_standin::open_string_handles(), before + 1);
    // The pointer was fetched before the other handle was released and is read while its own
    // handle is still open; after the release of first it may no longer be used.
    EXPECT_EQ(std::string(text), host_standin::default_host_text());
    TzApiStringRelease(first);
    EXPECT_EQ(host_standin::open_string_handles(), before);
    EXPECT_EQ(misbehaviours().size(), 1u);
}

}  // namespace
