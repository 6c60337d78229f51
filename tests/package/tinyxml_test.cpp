// The TinyXML that is built into the plug-in: the standard-library build
// (its strings are std::string) with the fixes of two parser faults, each
// run in a child process so that a hang or an abort fails the case alone.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <tinyxml.h>

namespace {

static_assert(std::is_same<TIXML_STRING, std::string>::value, "TinyXML is built with TIXML_USE_STL");

// Parses text in a child process that is given ten seconds; true when the
// child returned from the parse and exited normally.
bool parse_returns(const std::string& text, TiXmlEncoding encoding) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(10);
        TiXmlDocument document;
        document.Parse(text.c_str(), nullptr, encoding);
        _exit(0);
    }
    if (child < 0) return false;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A three-byte UTF-8 lead byte right before a terminator: TinyXML's text
// reader steps over all three bytes and reads on behind the terminator, and
// at the next element the unfixed position tracking stops moving at the lead
// byte for good (CVE-2021-42260).
TEST(BuiltTinyXml, ReturnsFromALeadByteBeforeATerminator) {
    const char text[] = "<a>\xef\0x<b/></a>";
    EXPECT_TRUE(parse_returns(std::string(text, sizeof text - 1), TIXML_ENCODING_UTF8));
}

// A declaration that ends after white space: the unfixed parser hits an
// assertion, which builds with assertions turn into an abort
// (CVE-2023-34194).
TEST(BuiltTinyXml, ReturnsFromADeclarationEndingAfterWhiteSpace) {
    EXPECT_TRUE(parse_returns("<?xml ", TIXML_ENCODING_UNKNOWN));
    EXPECT_TRUE(parse_returns("<?xml version='1.0' ", TIXML_ENCODING_UNKNOWN));
}

TEST(BuiltTinyXml, StillParsesAndPrintsADocument) {
    TiXmlDocument document;
    document.Parse("<?xml version=\"1.0\"?><settings><folder>/a &amp; b</folder></settings>");
    ASSERT_FALSE(document.Error()) << document.ErrorDesc();
    const TiXmlElement* folder = document.RootElement()->FirstChildElement("folder");
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(std::string(folder->GetText()), "/a & b");
    TiXmlPrinter printer;
    document.Accept(&printer);
    EXPECT_NE(printer.Str().find("<folder>/a &amp; b</folder>"), std::string::npos) << printer.Str();
}

}  // namespace
