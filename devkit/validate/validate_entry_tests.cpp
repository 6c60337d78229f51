// The library itself and its entry: what it exports, what the entry gives
// the host for any host text, what the entry costs, and loading and
// unloading it again and again.
#include <elf.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "devkit/macho/macho_image.h"
#include "devkit/macho/macho_plugin.h"
#include "devkit/validate/validate_tests.h"

namespace validate {
namespace {

// The defined symbols that the library's dynamic symbol table offers to
// others: global, weak or unique, and visible.
struct ExportedSymbol {
    std::string name;
    // An STT_ value of the ELF format. Mach-O exports are given STT_FUNC or STT_OBJECT as well, so
    // that exports_only_entry can judge both formats with one test.
    int type;
};

// A Mach-O library's exports trie, names without the leading underscore:
// a function where the address lies in __TEXT,__text.
bool read_macho_exports(const std::string& path, std::vector<ExportedSymbol>& symbols, std::string& error) {
    macho::FileInfo info;
    if (!macho::read_file_info(path, info, error)) return false;
    // Export offsets count from the start of the image, where __TEXT is mapped, so this address
    // must be added before an export can be compared with the section addresses.
    uint64_t text_vmaddr = 0;
    for (const macho::Segment& segment : info.segments) {
        if (segment.name == "__TEXT") text_vmaddr = segment.vmaddr;
    }
    for (const macho::Export& entry : info.exports) {
        const uint64_t address = text_vmaddr + entry.offset;
        bool code = false;
        for (const macho::Section& section : info.sections) {
            // The lower bound comes first because the addresses are unsigned: for an address below
            // the section the difference would wrap round to a huge number. The upper bound is
            // exclusive, so with addr 0x1000 and size 0x200 the last address that counts is
            // 0x11ff.
            code = code || (section.segment == "__TEXT" && section.name == "__text" && address >= section.addr &&
                            address - section.addr < section.size);
        }
        // Mach-O puts one underscore before C names. Only that one is removed: "_TzApiPluginInit"
        // becomes "TzApiPluginInit", while "__x" becomes "_x".
        symbols.push_back({entry.name.substr(entry.name.rfind('_', 0) == 0 ? 1 : 0), code ? STT_FUNC : STT_OBJECT});
    }
    return true;
}

// Hands Mach-O files to their own reader and walks the section headers of anything else as 64-bit
// little-endian ELF, up to the first dynamic symbol table. Names are appended to symbols in the
// table's order. On false, symbols may be untouched or empty, so callers must look at the result
// before they judge the list.
bool read_exported_symbols(const std::string& path, std::vector<ExportedSymbol>& symbols, std::string& error) {
    if (macho::is_macho_plugin(path)) return read_macho_exports(path, symbols, error);
    const std::string bytes = read_whole(path);
    // The size is tested before the magic bytes so that the comparison, and the copy of the header
    // below, stay inside the text. A file that could not be read arrives as an empty string and
    // also ends here.
    if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
        error = "not an ELF file";
        return false;
    }
    Elf64_Ehdr header;
    // Copied rather than cast: the bytes of a string promise no alignment for the ELF structures.
    // The section headers and symbols below are copied out for the same reason.
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        error = "not a 64-bit little-endian ELF file";
        return false;
    }
    if (header.e_type != ET_DYN) {
        error = "not a shared library (ELF type " + std::to_string(header.e_type) + ")";
        return false;
    }
    // Copies section header number index into out. It gives false when the file's header entries
    // are smaller than the structure, when the header ends past the file, or when the contents it
    // describes do. Callers use out only after true.
    auto section = [&](std::size_t index, Elf64_Shdr& out) {
        const std::size_t at = header.e_shoff + index * header.e_shentsize;
        if (header.e_shentsize < sizeof out || at + sizeof out > bytes.size()) return false;
        std::memcpy(&out, bytes.data() + at, sizeof out);
        return out.sh_offset + out.sh_size <= bytes.size();
    };
    for (std::size_t index = 0; index < header.e_shnum; ++index) {
        Elf64_Shdr table{};
        if (!section(index, table) || table.sh_type != SHT_DYNSYM) continue;
        Elf64_Shdr names{};
        // For a dynamic symbol table sh_link is the index of the string table with its names. The
        // entry size must be at least one symbol, also because the loop below advances by it: a
        // size of 0 would never get to the end.
        if (!section(table.sh_link, names) || table.sh_entsize < sizeof(Elf64_Sym)) {
            error = "a broken dynamic symbol table";
            return false;
        }
        for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= table.sh_size; offset += table.sh_entsize) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, bytes.data() + table.sh_offset + offset, sizeof symbol);
            const int binding = ELF64_ST_BIND(symbol.st_info);
            const int visibility = ELF64_ST_VISIBILITY(symbol.st_other);
            // Undefined symbols are what the library takes from others, not what it offers. The
            // two tests after this one drop local symbols and those with hidden or internal
            // visibility, which the loader does not offer to other libraries either.
            if (symbol.st_shndx == SHN_UNDEF) continue;
            if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
            if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
            if (symbol.st_name >= names.sh_size) continue;
            const char* name = bytes.data() + names.sh_offset + symbol.st_name;
            // The length is capped at what is left of the string table, so a last name without its
            // terminating zero does not run on into the bytes after the table.
            symbols.push_back({std::string(name, strnlen(name, names.sh_size - symbol.st_name)),
                               ELF64_ST_TYPE(symbol.st_info)});
        }
        // The first dynamic symbol table settles the answer, even when no symbol in it passed the
        // filters: success with an empty list is possible, and exports_only_entry then reports the
        // entry as not exported.
        return true;
    }
    error = "no dynamic symbol table";
    return false;
}

// What keeps a library mapped after its last dlclose, as far as its file
// tells: linked with -z nodelete, or a thread_local with a destructor
// (registered with __cxa_thread_atexit, which pins the library until the
// thread that used it ends; the host's main thread never does).
std::vector<std::string> pins_in_file(const std::string& path) {
    const std::string bytes = read_whole(path);
    Elf64_Ehdr header{};
    // A file that is not ELF gives no pins, which reads the same as an ELF file in which none was
    // found.
    if (bytes.size() < sizeof header || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) return {};
    std::memcpy(&header, bytes.data(), sizeof header);
    auto section = [&](std::size_t index, Elf64_Shdr& out) {
        const std::size_t at = header.e_shoff + index * header.e_shentsize;
        if (header.e_shentsize < sizeof out || at + sizeof out > bytes.size()) return false;
        std::memcpy(&out, bytes.data() + at, sizeof out);
        return out.sh_offset + out.sh_size <= bytes.size();
    };
    std::vector<std::string> pins;
    for (std::size_t index = 0; index < header.e_shnum; ++index) {
        Elf64_Shdr table{};
        if (!section(index, table)) continue;
        if (table.sh_type == SHT_DYNAMIC) {
            for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= table.sh_size; at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry{};
                std::memcpy(&entry, bytes.data() + table.sh_offset + at, sizeof entry);
                // The flags are a set of bits, so the one for nodelete is masked out; other flags
                // may be set beside it.
                if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NODELETE)) {
                    pins.push_back("it is linked with -z nodelete");
                }
            }
        }
        Elf64_Shdr names{};
        if (table.sh_type != SHT_DYNSYM || !section(table.sh_link, names) || table.sh_entsize < sizeof(Elf64_Sym)) {
            continue;
        }
        for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= table.sh_size; at += table.sh_entsize) {
            Elf64_Sym symbol{};
            std::memcpy(&symbol, bytes.data() + table.sh_offset + at, sizeof symbol);
            // The reverse of the filter in read_exported_symbols: the registration function lives
            // in the C or C++ runtime, so a library that uses it shows it as an undefined symbol.
            // Defined symbols are passed over.
            if (symbol.st_shndx != SHN_UNDEF || symbol.st_name >= names.sh_size) continue;
            const std::string name = bytes.c_str() + names.sh_offset + symbol.st_name;
            if (name == "__cxa_thread_atexit_impl" || name == "__cxa_thread_atexit") {
                pins.push_back(
                    "it has a thread_local with a destructor (" + name +
                    "), which keeps it until the thread that used it ends: the host's main thread never does");
            }
        }
    }
    return pins;
}

// What pins the library, in words; one that its file does not tell is the
// library's own doing.
std::string pin_of(const std::vector<std::string>& pins) {
    // Call it only once the library was seen to stay mapped. An empty list is then read as a pin
    // that the file does not show, and the fallback text says so; for a library that did unload,
    // that text would be untrue.
    std::string text;
    for (const std::string& pin : pins) text += (text.empty() ? "" : "; ") + pin;
    return text.empty() ? "it opens itself again (dlopen with RTLD_NODELETE, or a handle it never closes)" : text;
}

// Passes when TzApiPluginInit is there as a function and no other name is. The other names are
// gathered into one failure, so a library that exports hundreds of symbols gives one message and
// not hundreds.
void exports_only_entry(TestContext& context) {
    std::vector<ExportedSymbol> symbols;
    std::string error;
    if (!read_exported_symbols(context.plugin(), symbols, error)) {
        context.fail("cannot read the library's dynamic symbols: " + error);
        return;
    }
    bool entry_found = false;
    std::string others;
    for (const auto& symbol : symbols) {
        if (symbol.name == "TzApiPluginInit") {
            entry_found = true;
            context.check(symbol.type == STT_FUNC, "TzApiPluginInit is exported but is not a function");
            continue;
        }
        others += (others.empty() ? "" : ", ") + symbol.name;
    }
    context.check(entry_found, "TzApiPluginInit is not exported under its plain name");
    context.check(others.empty(), "the library exports more than TzApiPluginInit: " + others);
    context.details["exported"] = symbols.size();
}

// How init is expected to end for a host text: 1, 0, or either (-1).
struct HostText {
    std::string text;
    // Compared only by check_inits with Judged::BY_THE_GATE; under the host contract alone either
    // result passes. With -1 the other checks of the text still apply: the handles, the misuse of
    // the host and the registrations.
    int expected;
    std::string why;
};

// The version goes in as it is, without JSON escaping, so that a caller can place raw bytes there,
// as the table does with bytes that are not UTF-8. A quotation mark in it would end the value
// early.
std::string host_text_with(const std::string& version) {
    return "{\"application\":\"Tessiva\",\"version\":\"" + version +
           "\",\"build\":\"standin\",\"platform\":\"devkit\"}";
}

// Shared by init_host_texts, which ignores the expected results, and gate_table, which holds the
// plug-in to them. The rows marked -1 have no number where the version's value should start, so no
// outcome is demanded of them.
std::vector<HostText> host_text_table() {
    return {
        {host_text_with("2019.1.4"), 1, "the host's own version"},
        {host_text_with("9.1"), 1, "the lowest version accepted"},
        {host_text_with("9.19"), 1, "only one digit after the first '.' counts (9.1)"},
        {host_text_with("9.09"), 0, "only one digit after the first '.' counts (9.0)"},
        {host_text_with("9.0"), 0, "below the lowest version"},
        {host_text_with("8.0"), 0, "the highest version of the older build"},
        {host_text_with("2019.10.3"), 1, "read as 2019.1"},
        {host_text_with("2020"), 1, "no '.': the leading number of the rest counts"},
        {host_text_with("2019.1\xff\xfe\x80"), 1, "bytes that are not UTF-8 after the version"},
        {"{\"application\":\"Tessiva\",\"build\":\"standin\"}", 0, "no version: 8.0"},
        {"", 0, "an empty host text: 8.0"},
        {"{\"Version\":\"2019.1.4\"}", 0, "the key is case-sensitive"},
        {"{\"version\":\"8.0\",\"version\":\"2019.1\"}", 0, "only the first \"version\" counts"},
        {"{\"version\":\"2019.1\",\"other_version\":\"8.0\"}", 1, "only the first \"version\" counts"},
        {std::string(1 << 20, 'x') + host_text_with("2019.1.4"), 1, "a megabyte before the version"},
        {"{\"version", -1, "the key at the very end"},
        {"{\"version\":\"", -1, "nothing after the key"},
        {"{\"version\":\".\"}", -1, "a '.' and no number"},
        {"{\"version\":\"x9.1\"}", -1, "no number where the value starts"},
    };
}

// The gate as the host expects it for a text of the form ..."version":"V"...
int expected_gate(const std::string& text) {
    // Finds the first "version" anywhere, without parsing JSON, so a later one does not count.
    // Text without the key keeps 8.0 and is refused.
    const std::size_t key = text.find("version");
    float version = 8.0f;
    // The 10 skips the key's seven letters and the three characters \":\" between key and value.
    // When the text ends before that point there is no value to read and 8.0 stays.
    if (key != std::string::npos && key + 10 <= text.size()) {
        const std::string rest = text.substr(key + 10);
        const std::size_t dot = rest.find('.');
        // Keeps the first '.' and one character after it: "9.19" is cut to "9.1" and accepted,
        // "9.09" to "9.0" and refused, "2019.10.3" to "2019.1". The minimum covers a '.' that ends
        // the text.
        const std::string cut = dot == std::string::npos ? rest : rest.substr(0, std::min(dot + 2, rest.size()));
        version = std::strtof(cut.c_str(), nullptr);  // the validator keeps the "C" locale
    }
    // Both sides are floats, so "9.1" reads as exactly 9.1f and is accepted. The second test
    // refuses infinity, which strtof gives for a number too large for a float.
    return (9.1f > version || version > FLT_MAX) ? 0 : 1;
}

// How the entry's results are judged: by the host contract alone (any
// plug-in), or also by this plug-in's gate, name and menu commands.
enum class Judged { BY_THE_HOST_CONTRACT, BY_THE_GATE };

// What an accepting entry gave the host, judged by the host contract: one
// identifier and one name, neither empty, and menu labels that are neither
// empty nor given twice.
void check_registrations(TestContext& context, const Json& got, const std::string& about) {
    const Json& identifiers = got["identifiers"];
    // The size is tested first, so element 0 is read only when there is one. The check for names
    // below relies on the same order.
    context.check(identifiers.size() == 1 && !identifiers[0].get<std::string>().empty(),
                  about + ": accepted, but the identifiers given were " + identifiers.dump());
    const Json& names = got["names"];
    context.check(names.size() == 1 && !names[0].get<std::string>().empty(),
                  about + ": accepted, but the names given were " + names.dump());
    std::set<std::string> labels;
    for (const Json& menu : got["menus"]) {
        const std::string label = menu.value("label", "");
        context.check(!label.empty(), about + ": a menu command was registered with an empty label");
        // insert tells whether the label was new; a label met before leaves the set as it is and
        // fails the check. Two empty labels therefore give three failures: two for being empty,
        // one for the repeat.
        context.check(labels.insert(label).second,
                      about + ": the menu command " + json_quoted(label) + " was registered twice");
    }
}

// Runs the probe's init on each text, one fresh process each, and checks
// what the entry gave the host.
void check_inits(TestContext& context, const std::vector<HostText>& texts, const std::string& name, Judged judged) {
    Sandbox sandbox(context, name, {"--plain", "9"});
    // Hexadecimal, since a host text may hold any bytes.
    Json list = Json::array();
    for (const auto& text : texts) {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (const unsigned char byte : text.text) {
            // Two digits a byte, high half first: 'T' is 0x54 and becomes "54". The loop takes the
            // bytes as unsigned, since a negative char would give an index outside the digits.
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        list.push_back(hex);
    }
    const std::string texts_file = sandbox.root() + "/host-texts.json";
    write_whole(texts_file, list.dump());
    // The limit grows with the number of texts: 60 seconds and half a second for each, so 69.5 for
    // the 19 rows of the table.
    const ProgramRun run = sandbox.run({devkit().probe, sandbox.plugin(), "init", texts_file}, "probe.txt",
                                       60 + 0.5 * static_cast<double>(texts.size()));
    // A change of the process state that many texts make is named once.
    std::map<std::string, int> state_changes;
    // A signal here means that the probe itself died, and it ends the test as crashed before any
    // output is judged. A crash of the entry with a single text arrives as a "signal" in that
    // text's record and is handled in the loop below.
    if (run.signal != 0) throw Crashed{run.signal, "the probe host died", run.last_lines()};
    if (!context.check(!run.timed_out, "the entry did not return within the time limit") ||
        !context.check(run.exit_status == 0, "the probe host failed: " + run.output.substr(0, 400))) {
        return;
    }
    for (const auto& line : run.sanitizer_reports()) context.fail("sanitizer: " + line);

    // Starts as null for each text, and a record is stored under the index it names, so the order
    // of the lines does not matter. What is still null afterwards was never reported and fails by
    // name.
    std::vector<Json> results(texts.size());
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        // With exceptions switched off, a line that is not JSON gives a discarded value, which is
        // not an object. Whatever else was printed among the records is thus passed over.
        const Json record = Json::parse(line, nullptr, false);
        if (!record.is_object() || !record.contains("index")) continue;
        const std::size_t index = record["index"].get<std::size_t>();
        if (index < results.size()) results[index] = record;
    }
    int accepted = 0;
    for (std::size_t index = 0; index < texts.size(); ++index) {
        const HostText& text = texts[index];
        const Json& got = results[index];
        // A text over 120 bytes is shown by its first 60 and last 40, so the row with a megabyte
        // before the version still gives a readable message that ends with the version.
        std::string shown = text.text.size() > 120
                                ? text.text.substr(0, 60) + "..." + text.text.substr(text.text.size() - 40)
                                : text.text;
        const std::string about = "host text " + json_quoted(shown) + (text.why.empty() ? "" : " (" + text.why + ")");
        if (got.is_null()) {
            context.fail(about + ": the probe reported nothing");
            continue;
        }
        if (got.contains("signal")) {
            const int signal = got["signal"].get<int>();
            throw Crashed{signal, "TzApiPluginInit with " + about, run.last_lines()};
        }
        // There is no result to judge in such a record, so it is quoted whole and the loop goes on
        // with the next text.
        if (got.contains("error") || got.contains("exit_status")) {
            context.fail(about + ": " + got.dump());
            continue;
        }
        // The default is neither 0 nor 1, so a record without a result fails the next check and is
        // not taken for a refusal. The -1 for the open string handles below works the same way.
        const int result = got.value("result", -99);
        if (!context.check(result == 0 || result == 1,
                           about + ": TzApiPluginInit returned " + std::to_string(result) + ", neither 1 nor 0")) {
            continue;
        }
        if (result == 1) ++accepted;
        // Only counted here and reported after the loop: the same change seen with 19 texts gives
        // one failure that says "19 of 19", not 19 failures.
        for (const Json& change : got.value("state_changes", Json::array())) ++state_changes[change.get<std::string>()];
        if (judged == Judged::BY_THE_GATE && text.expected >= 0) {
            context.check(result == text.expected, about + ": TzApiPluginInit returned " + std::to_string(result) +
                                                       ", expected " + std::to_string(text.expected));
        }
        context.check(got.value("open_string_handles", -1) == 0,
                      about + ": " + std::to_string(got.value("open_string_handles", -1)) +
                          " host string handles were never released");
        for (const auto& what : got.value("misbehaviours", Json::array())) {
            context.fail(about + ": the plug-in misused the host: " + what.get<std::string>());
        }
        if (result == 1) {
            check_registrations(context, got, about);
            if (judged == Judged::BY_THE_GATE) {
                context.check(got["names"] == Json::array({"Vantaro"}),
                              about + ": accepted, but the name given was " + got["names"].dump());
                // Arrays are compared in order, so the render command must come first with
                // callback 0 and the settings command second with callback 1. A third command, or
                // one more field in either, fails too.
                const Json menus = Json::array({{{"label", RENDER_LABEL}, {"callback_id", 0}},
                                                {{"label", SETTINGS_LABEL}, {"callback_id", 1}}});
                context.check(got["menus"] == menus,
                              about + ": accepted, but the menu commands were " + got["menus"].dump());
            }
        } else {
            // A refusal must leave no trace with the host: registering first and returning 0
            // afterwards fails here.
            context.check(got["identifiers"].empty() && got["names"].empty() && got["menus"].empty(),
                          about + ": refused, but the host was given " + got["identifiers"].dump() + " " +
                              got["names"].dump() + " " + got["menus"].dump());
        }
    }
    for (const auto& [change, count] : state_changes) {
        context.fail("the plug-in changed the host's process state in TzApiPluginInit (with " + std::to_string(count) +
                     " of " + std::to_string(texts.size()) + " host texts): " + change);
    }
    context.details["host_texts"] = texts.size();
    context.details["accepted"] = accepted;
}

void init_host_texts(TestContext& context) {
    check_inits(context, host_text_table(), "init-texts", Judged::BY_THE_HOST_CONTRACT);
}

// A well-formed host text with a random version: the gate's outcome is known.
HostText random_version_text(TestContext& context) {
    // The first part may fall on either side of the gate. Four times in five a second number
    // follows, then half the time one more, so texts such as "9", "9.10" and "2019.7.42" all
    // occur. Only digits and dots are used, which is the form that expected_gate can read.
    std::string version = std::to_string(context.random_between(0, 3000));
    if (context.random_between(0, 4) > 0) version += "." + std::to_string(context.random_between(0, 99));
    if (context.random_between(0, 1) > 0) version += "." + std::to_string(context.random_between(0, 99));
    const std::string text = host_text_with(version);
    return {text, expected_gate(text), "well-formed"};
}

void gate_table(TestContext& context) {
    // The fixed rows come first and the random ones follow, all judged in one call, so the same
    // seed and count give the same list of texts again.
    std::vector<HostText> texts = host_text_table();
    for (int count = scaled(context, 20, 200); count > 0; --count) texts.push_back(random_version_text(context));
    check_inits(context, texts, "gate-table", Judged::BY_THE_GATE);
}

// With the default for lowest no zero byte is drawn, so each text keeps its full length even where
// it is read as a C string.
std::string random_bytes(TestContext& context, int length, int lowest = 1) {
    std::string bytes;
    for (int index = 0; index < length; ++index) bytes += static_cast<char>(context.random_between(lowest, 255));
    return bytes;
}

void init_random_host_texts(TestContext& context) {
    const int count = scaled(context, 25, 400);
    std::vector<HostText> texts;
    for (int index = 0; index < count; ++index) {
        // Four kinds of text, equally likely. Only the first has a known outcome; the others carry
        // -1, and none is held to the gate here, since the test judges by the host contract alone.
        switch (context.random_between(0, 3)) {
            case 0: texts.push_back(random_version_text(context)); break;
            case 1: texts.push_back({random_bytes(context, context.random_between(0, 300)), -1, "random bytes"}); break;
            case 2: {
                // The host's own text with some bytes changed, added or taken away.
                std::string text = host_text_with("2019.1.4");
                // The loop stops early once the changes have erased everything: with an empty text
                // the upper bound for the position below would be -1.
                for (int change = context.random_between(1, 6); change > 0 && !text.empty(); --change) {
                    const auto at =
                        static_cast<std::size_t>(context.random_between(0, static_cast<int>(text.size()) - 1));
                    const int how = context.random_between(0, 2);
                    if (how == 0) text[at] = static_cast<char>(context.random_between(1, 255));
                    if (how == 1) text.insert(at, random_bytes(context, context.random_between(1, 4)));
                    // An erase that reaches past the end removes only what is there, so the count
                    // needs no limit of its own.
                    if (how == 2) text.erase(at, static_cast<std::size_t>(context.random_between(1, 4)));
                }
                texts.push_back({text, -1, "the host text changed"});
                break;
            }
            default: {
                // Number-like junk where the version stands.
                static const char alphabet[] = "0123456789.-+ eE";
                std::string version;
                for (int length = context.random_between(0, 24); length > 0; --length) {
                    // sizeof counts the terminating zero, so the last usable index is sizeof - 2:
                    // 15 for the 16 characters.
                    version += alphabet[context.random_between(0, static_cast<int>(sizeof alphabet) - 2)];
                }
                texts.push_back({host_text_with(version), -1, "number-like version"});
            }
        }
    }
    check_inits(context, texts, "init-random", Judged::BY_THE_HOST_CONTRACT);
}

void init_cost(TestContext& context) {
    constexpr double bound_seconds = 0.05;
    // An odd number, so that the median is one measured run: index 7 / 2 = 3 of the sorted times,
    // with three on each side. Up to three slow runs cannot push it over the bound by themselves.
    constexpr int runs = 7;
    struct Layout {
        const char* name;
        std::vector<std::string> arguments;
    };
    std::vector<std::string> many;
    // Sixteen versions, 5 to 20, each as a plain and a floating bundle: the 32 of the last layout.
    for (int version = 5; version <= 20; ++version) {
        many.insert(many.end(), {"--plain", std::to_string(version), "--floating", std::to_string(version)});
    }
    const std::vector<Layout> layouts = {{"0 bundles", {}},
                                         {"2 bundles", {"--plain", "9", "--floating", "11"}},
                                         {"32 bundles", many}};
    for (const auto& layout : layouts) {
        // The part of the name before the space tells the sandboxes apart: "cost-0", "cost-2" and
        // "cost-32".
        const std::string folder = "cost-" + std::string(layout.name).substr(0, std::string(layout.name).find(' '));
        Sandbox sandbox(context, folder, layout.arguments);
        const ProgramRun run =
            sandbox.run({devkit().probe, sandbox.plugin(), "init-cost", std::to_string(runs)}, "probe.txt", 120);
        if (run.signal != 0) throw Crashed{run.signal, "the probe host died", run.last_lines()};
        if (!context.check(run.exit_status == 0 && !run.timed_out,
                           std::string(layout.name) + ": the probe host failed")) {
            continue;
        }
        std::vector<double> seconds;
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            const Json record = Json::parse(line, nullptr, false);
            if (!record.is_object() || !record.contains("run")) continue;
            if (record.contains("signal")) {
                throw Crashed{record["signal"].get<int>(), "TzApiPluginInit with " + std::string(layout.name),
                              run.last_lines()};
            }
            if (record.contains("seconds")) seconds.push_back(record["seconds"].get<double>());
        }
        // The median is taken at a fixed index, so all the runs must have been timed; with fewer,
        // the layout fails here and the next one is tried.
        if (!context.check(seconds.size() == runs, std::string(layout.name) + ": only " +
                                                       std::to_string(seconds.size()) + " of " + std::to_string(runs) +
                                                       " inits were timed")) {
            continue;
        }
        std::sort(seconds.begin(), seconds.end());
        const double median = seconds[runs / 2];
        // Rounded to whole microseconds for the report; the check below uses the unrounded median.
        context.details[layout.name] = std::round(median * 1e6) / 1e6;
        std::ostringstream shown;
        shown << "loading and TzApiPluginInit took " << median * 1000 << " ms (median of " << runs << ") with "
              << layout.name << " installed; the bound is " << bound_seconds * 1000 << " ms";
        context.check(median <= bound_seconds, shown.str());
    }
}

// The last step the probe began ("cycle 7: the menu command \"Render\""),
// from its output; empty when it began none.
std::string last_step(const std::string& output) {
    // Each later match replaces the one before, so the result is the step that was under way when
    // the output stopped. run_cycles puts it into its messages about a crash, a time limit or an
    // early exit.
    std::string found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("cycle ", 0) == 0) found = line;
    }
    return found;
}

// What the probe's memory, descriptors and threads did between the two
// samples of a part of the cycles.
void check_samples(TestContext& context, const Json& samples, const std::string& part, long allowed_kib) {
    // Exactly two samples are needed, since the checks below read both. When the probe gave none,
    // the null from its report fails here with a message of its own.
    if (!context.check(samples.is_array() && samples.size() == 2, "the probe host took no samples " + part)) return;
    const Json& first = samples[0];
    const Json& last = samples[1];
    const std::string between = " between cycle " + first["cycle"].dump() + " and cycle " + last["cycle"].dump() +
                                (part.empty() ? "" : " (" + part + ")");
    // Descriptors and threads get no allowance: one more in the second sample than in the first is
    // a failure, while fewer is fine. Only resident memory has a margin, which the caller sets.
    context.check(last["descriptors"] <= first["descriptors"], "open descriptors grew from " +
                                                                   first["descriptors"].dump() + " to " +
                                                                   last["descriptors"].dump() + between);
    context.check(last["threads"] <= first["threads"],
                  "threads grew from " + first["threads"].dump() + " to " + last["threads"].dump() + between);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps the shadow of every mapping the library ever had
    // and its own allocator caches: resident memory says nothing here.
    (void)allowed_kib;
    context.details["resident_memory"] = "not judged in a build with the address sanitizer";
#else
    const long growth = last["resident_kib"].get<long>() - first["resident_kib"].get<long>();
    context.check(growth <= allowed_kib, "resident memory grew by " + std::to_string(growth) + " KiB" + between +
                                             " (allowed: " + std::to_string(allowed_kib) + " KiB)");
#endif
}

// How long the jobs that the commands of a cycle started may run before the
// unload.
constexpr double cycle_job_seconds = 10;

// Load, init, unload in one probe process: COUNT cycles (with a label, that
// menu command runs in each with its window's exchange), then COMMAND_CYCLES
// that run every registered command, wait for its jobs as the host's main
// loop does, and unload.
void run_cycles(TestContext& context, int cycles, int command_cycles, const std::string& label) {
    // With the address sanitizer, freed memory waits in a quarantine, which
    // would read as growth.
    add_address_sanitizer_options("quarantine_size_mb=0");
    no_leak_check_after_unloads();
    // The renderer installed, as the host's users have it.
    Sandbox sandbox(context, "cycles", {"--plain", "9"});
    std::filesystem::create_directories(sandbox.textures_default());
    const double job_seconds = context.seconds(cycle_job_seconds);
    std::vector<std::string> command = {devkit().probe,
                                        sandbox.plugin(),
                                        "cycles",
                                        std::to_string(cycles),
                                        std::to_string(command_cycles),
                                        std::to_string(job_seconds)};
    if (!label.empty()) command.push_back(label);
    // Made up from the work asked for: 60 seconds, 0.2 for each plain cycle and 15 for each cycle
    // with commands. With 20 and 2 that is 60 + 4 + 30 = 94 seconds.
    const ProgramRun run =
        sandbox.run(command, "probe.txt", 60 + 0.2 * cycles + (cycle_job_seconds + 5) * command_cycles);
    const std::string at = last_step(run.output);
    const std::string where = at.empty() ? "" : " (" + at + ")";
    // Death by a signal is judged first and ends the test as crashed. The message names the step
    // under way and, when the C library printed something, its first message, which often says
    // more than the signal does.
    if (run.signal != 0) {
        std::string what = "the probe host died during load/init/unload cycles" + where;
        const std::vector<std::string> said = c_library_messages(run.output);
        if (!said.empty()) what += ": the C library said " + json_quoted(said.front());
        throw Crashed{run.signal, what, run.last_lines()};
    }
    if (!context.check(!run.timed_out, "the cycles did not end within the time limit" + where)) return;
    for (const auto& line : run.sanitizer_reports()) context.fail("sanitizer: " + line);
    Json report;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        const Json record = Json::parse(line, nullptr, false);
        // Each JSON object replaces the one before, so the last one printed is taken as the
        // report. When there was none, report stays null and the two checks below tell why.
        if (record.is_object()) report = record;
    }
    if (!report.is_object() && !at.empty()) {
        // The probe ends with its report or an error line: nothing but the
        // plug-in ends it between the steps of a cycle.
        context.fail("the plug-in ended the host with exit status " + std::to_string(run.exit_status) + where);
        return;
    }
    if (!context.check(report.is_object(), "the probe host reported nothing: " + run.output.substr(0, 400))) return;
    if (report.contains("error")) {
        context.fail("cycle " + report.value("cycle", Json()).dump() + ": " + report["error"].get<std::string>());
        return;
    }
    const auto cycle_named = [&](const Json& cycle) {
        // The cycles with commands are numbered on from the plain ones: with 20 plain cycles,
        // cycle 21 is the first that ran the menu commands.
        const bool with_commands = cycle.is_number() && cycle.get<int>() > cycles;
        return "cycle " + cycle.dump() + (with_commands ? " (with the menu commands)" : "");
    };
    if (const Json left = report.value("left_behind", Json()); left.is_object()) {
        // The probe stopped at that unload: what it keeps leads into the
        // library that is gone.
        for (const Json& what : left.value("left", Json::array())) {
            context.fail("after the unload of " + cycle_named(left.value("cycle", Json())) +
                         " something was left behind: " + what.get<std::string>());
        }
        return;
    }
    // Reached only by a probe that went through its cycles: the returns above leave these figures
    // out of the report, so numbers from a run that was cut short are not taken for whole ones.
    context.details["cycles"] = cycles;
    context.details["cycles_with_commands"] = command_cycles;
    context.details["still_mapped_after_unload"] = report.value("still_mapped", false);
    context.details["still_mapped_after_commands"] = report.value("still_mapped_after_commands", false);
    const std::vector<std::string> pins = pins_in_file(context.plugin());
    if (report.value("still_mapped", false)) {
        // A library that stays is not loaded again: the next cycles test
        // nothing, and the host cannot replace it.
        context.fail("the library stays mapped after its dlclose: " + pin_of(pins));
    } else if (report.value("still_mapped_after_commands", false) && !pins.empty()) {
        // A library may pin itself for the jobs its commands start; a pin it
        // did not ask for (a thread_local of the main thread) is a fault.
        context.fail("after its menu commands ran, the library stays mapped after its dlclose: " + pin_of(pins));
    }
    // Without a label no window was asked for, so its exchange is judged for settings_cycles only.
    // A report that lacks the field counts as not exchanged.
    if (!label.empty()) {
        context.check(report.value("window_exchanged", false),
                      "the " + json_quoted(label) + " window's events were not all registered");
    }
    if (const Json left = report.value("state_changes", Json()); left.is_object()) {
        for (const Json& change : left.value("changes", Json::array())) {
            context.fail("after the unload of " + cycle_named(left.value("cycle", Json())) +
                         " the host's process state was not as before the first load: " + change.get<std::string>());
        }
    }
    // A sample list missing from the report reads as null here and does not throw; check_samples
    // then turns it into a failure.
    context.details["samples"] = report["samples"];
    context.details["command_samples"] = report["command_samples"];
    // Allocator and loader caches settle in the first tenth; a leak of a
    // few hundred bytes a cycle shows over the rest at the higher levels.
    if (cycles >= 2) check_samples(context, report["samples"], "", 1024);
    // Jobs and renderers leave allocator caches of their own; a command
    // that keeps megabytes each time does not settle.
    if (command_cycles >= 2) check_samples(context, report["command_samples"], "with the menu commands", 8 * 1024);
}

// The cycles that run the commands take as long as their jobs: few of them.
int command_cycles(const TestContext& context) { return scaled(context, 2, 10); }

void load_unload_cycles(TestContext& context) {
    // The empty label leaves the last argument off the probe's command line, so the plain cycles
    // only load, init and unload. settings_cycles passes the settings command's label and has it
    // run in each of them.
    run_cycles(context, scaled(context, 20, 1000), command_cycles(context), "");
}

void settings_cycles(TestContext& context) {
    run_cycles(context, scaled(context, 10, 300), command_cycles(context), SETTINGS_LABEL);
}

}  // namespace

// The HOST tests ask only what holds for any plug-in. The VANTARO tests rest on this plug-in's own
// gate, name, menu labels or time bound, so a change to one of those needs its expected values
// changed here too.
void add_entry_tests(std::vector<TestCase>& tests) {
    tests.push_back({"exports-only-entry", "the library's dynamic symbols offer TzApiPluginInit and nothing else",
                     Suite::HOST, 1, 30, exports_only_entry});
    tests.push_back({"init-host-texts",
                     "TzApiPluginInit on a table of host texts: no crash, 0 or 1, registrations only with 1, host "
                     "texts released, the process state left alone",
                     Suite::HOST, 1, 180, init_host_texts});
    tests.push_back({"init-random-host-texts", "TzApiPluginInit on random host texts from the seed, as above",
                     Suite::HOST, 2, 300, init_random_host_texts});
    tests.push_back({"load-unload-cycles",
                     "load, init and unload again and again, then cycles that run every menu command and wait for its "
                     "jobs before the unload: no crash, no growth of memory, descriptors or threads, the process state "
                     "as before, nothing left leading into the unloaded library",
                     Suite::HOST, 2, 600, load_unload_cycles});
    tests.push_back({"gate-table",
                     "the host-version gate on its table and on random versions: the result expected, the name "
                     "\"Vantaro\" and the two menu commands",
                     Suite::VANTARO, 1, 180, gate_table});
    tests.push_back({"init-cost", "loading and TzApiPluginInit stay under a bound with 0, 2 and 32 renderer bundles",
                     Suite::VANTARO, 3, 240, init_cost});
    tests.push_back({"settings-cycles",
                     "load, init, the settings window's exchange and unload again and again, then cycles with every "
                     "menu command, as above",
                     Suite::VANTARO, 2, 600, settings_cycles});
}

}  // namespace validate
