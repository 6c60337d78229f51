// For any text, the nesting pass gives exactly the depth of the tree that
// TinyXML builds from it (measured after the parse by walking the tree), at
// any limit that the tree stays within, and the limit check agrees.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tests/fuzz/fuzz_support.h"
#include "xml/outside_xml.h"
#include "xml/xml_nesting_depth.h"

namespace {

void fail(const char* what, int measured, int built) {
    std::fprintf(stderr, "%s: the pass measures %d levels, TinyXML builds %d\n", what, measured, built);
    std::abort();
}

int built_depth(const char* buffer) {
    int built = 0;
    fuzz::with_parsed(buffer, [&](const TiXmlDocument& document) { built = fuzz::element_depth(document); });
    return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string source = fuzz::scene_input(data, size, false).text;
    const std::string text = fuzz::padded(source);
    const int built = built_depth(text.c_str());

    // The padded text: TinyXML's steps stay inside it, so the pass is sure
    // of every text.
    const int unbounded = 1 << 20;
    const int measured = xml_nesting_depth(text.data(), text.size(), unbounded);
    if (measured != built) fail("padded text", measured, built);
    // A limit below the tree: one more than the limit; otherwise the depth.
    for (const int limit : {1, 3, built - 1, built}) {
        if (limit < 1) continue;
        const int limited = xml_nesting_depth(text.data(), text.size(), limit);
        if (limited != (built > limit ? limit + 1 : built)) fail("padded text, a limit", limited, built);
    }
    if (outside_xml_within_depth_limit(text.data(), text.size()) != (built <= OUTSIDE_XML_DEPTH_LIMIT))
        fail("outside_xml_within_depth_limit", OUTSIDE_XML_DEPTH_LIMIT, built);

    // The text with one '\0' only, in a buffer of exactly that size: a pass
    // that is sure has followed TinyXML to the end, so TinyXML reads
    // nothing beyond the buffer (the address sanitizer would stop it). Only
    // a UTF-8 lead byte in the last three bytes can step past the end;
    // without one TinyXML reads the bare text as the padded one.
    bool may_step_past = false;
    for (std::size_t at = source.size() >= 3 ? source.size() - 3 : 0; at < source.size(); ++at)
        may_step_past = may_step_past || TiXmlBase::utf8ByteTable[static_cast<unsigned char>(source[at])] > 1;
    if (!may_step_past) return 0;
    const std::size_t bare_size = source.size() + 1;
    std::unique_ptr<char[]> bare(new char[bare_size]);
    std::memcpy(bare.get(), source.data(), source.size());
    bare[source.size()] = '\0';
    const int bare_measured = xml_nesting_depth(bare.get(), bare_size, unbounded);
    const bool bare_within = outside_xml_within_depth_limit(bare.get(), bare_size);
    if (bare_measured <= unbounded || bare_within) {
        const int bare_built = built_depth(bare.get());
        if (bare_measured <= unbounded && bare_measured != bare_built) fail("bare text", bare_measured, bare_built);
        if (bare_within && bare_built > OUTSIDE_XML_DEPTH_LIMIT)
            fail("bare text, the limit check", OUTSIDE_XML_DEPTH_LIMIT, bare_built);
    }
    return 0;
}
