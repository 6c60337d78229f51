// For any text, the nesting pass either refuses it or admits a depth no less
// than the depth of the tree that TinyXML builds from it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "xml/outside_xml.h"
#include "tests/support/test_xml.h"
#include "xml/xml_nesting_depth.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void fail(const char* what, int admitted, int built) {
    std::fprintf(stderr, "%s: the pass admits %d levels, TinyXML builds %d\n", what, admitted, built);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::padded(data, size);
    int built = 0;
    fuzz::with_parsed(text.c_str(), [&](const TiXmlDocument& document) { built = fuzz::element_depth(document); });

    const int unbounded = 1 << 20;
    const int admitted = xml_nesting_depth(text.data(), text.size(), unbounded);
    if (admitted <= unbounded && admitted < built) fail("padded text", admitted, built);
    // A small limit: refused, or still never below the tree.
    const int small = xml_nesting_depth(text.data(), text.size(), 3);
    if (small <= 3 && small < built) fail("padded text, limit 3", small, built);
    if (small <= 3 && admitted <= unbounded && small != admitted) fail("limits disagree", small, admitted);
    if (outside_xml_within_depth_limit(text.data(), text.size()) && built > OUTSIDE_XML_DEPTH_LIMIT)
        fail("outside_xml_within_depth_limit", OUTSIDE_XML_DEPTH_LIMIT, built);

    // The text with one '\0' only, in a buffer of exactly that size: a pass
    // that admits it has followed TinyXML to the end, so TinyXML reads
    // nothing beyond the buffer (the address sanitizer would stop it).
    const std::size_t bare_size = size + 1;
    std::unique_ptr<char[]> bare(new char[bare_size]);
    std::memcpy(bare.get(), data, size);
    bare[size] = '\0';
    const int bare_admitted = xml_nesting_depth(bare.get(), bare_size, unbounded);
    if (bare_admitted <= unbounded || outside_xml_within_depth_limit(bare.get(), bare_size)) {
        int bare_built = 0;
        fuzz::with_parsed(bare.get(), [&](const TiXmlDocument& document) { bare_built = fuzz::element_depth(document); });
        if (bare_admitted <= unbounded && bare_admitted < bare_built) fail("bare text", bare_admitted, bare_built);
    }
    return 0;
}
