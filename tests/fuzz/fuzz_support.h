// The fuzz targets' own reference: TinyXML parsing and searching a text
// directly, on a stack deep enough for any input the targets are given
// (texts of at most 64 KiB), and the input layouts.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <tinyxml.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "renderer/import_confirmation.h"
#include "tests/renderer/xml_tree_depth.h"

namespace fuzz {

// Longest text a target builds from one input, and the most '<' that its
// repeats add: more than the 10,000 of the depth limit, few enough that
// TinyXML's parse of a text nested as deep stays within a few seconds.
constexpr std::size_t longest_text = std::size_t{64} << 10;
constexpr std::size_t most_repeated_tags = 10500;

// The main thread's stack grows up to its limit: scripts/fuzz raises it, so
// that the work runs where it is (a thread for each input would cost more
// than most inputs' parse).
inline bool main_stack_is_huge() {
    static const bool huge = [] {
        rlimit limit{};
        return getrlimit(RLIMIT_STACK, &limit) == 0 &&
               (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= (rlim_t{512} << 20));
    }();
    return huge;
}

inline void run_on_huge_stack(const std::function<void()>& work) {
    if (main_stack_is_huge()) {
        work();
        return;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{256} << 20);
    pthread_t thread;
    auto body = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, body, const_cast<std::function<void()>*>(&work)) != 0) std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// The text's bytes followed by four '\0' bytes, as the confirmation keeps it.
inline std::string padded(const std::string& text) { return text + std::string(4, '\0'); }

using xml_tree::element_depth;

// Whether any element of the tree has "name" equal to garment_name.
inline bool any_element_named(const TiXmlDocument& document, const std::string& garment_name) {
    std::vector<const TiXmlNode*> pending;
    for (const TiXmlNode* node = document.FirstChild(); node != nullptr; node = node->NextSibling())
        pending.push_back(node);
    while (!pending.empty()) {
        const TiXmlNode* node = pending.back();
        pending.pop_back();
        if (const TiXmlElement* element = node->ToElement()) {
            const std::string* name = element->Attribute(std::string("name"));
            if (name != nullptr && *name == garment_name) return true;
        }
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            pending.push_back(child);
    }
    return false;
}

// The document whose parse runs on this thread (tinyxml_document_hook.cpp).
extern thread_local const TiXmlDocument* document_being_parsed;

// Parses buffer (NUL-terminated, padded) on the huge stack and hands the
// document to look; the document is freed there too.
inline void with_parsed(const char* buffer, const std::function<void(const TiXmlDocument&)>& look) {
    run_on_huge_stack([&] {
        TiXmlDocument document;
        document_being_parsed = &document;
        document.Parse(buffer);
        document_being_parsed = nullptr;
        look(document);
    });
}

// The confirmation's rule read plainly, with TinyXML's own attribute lookup:
// depth-first, each element before its children; a "modelset" other than
// "active" hides the subtree; a "name" equal to the garment's is found.
inline const TiXmlElement* plain_search(const TiXmlElement* element, const std::string& garment_name, int depth) {
    if (depth <= 0) return nullptr;
    const std::string* model_set = element->Attribute(std::string("modelset"));
    if (model_set != nullptr && *model_set != "active") return nullptr;
    const std::string* name = element->Attribute(std::string("name"));
    if (name != nullptr && *name == garment_name) return element;
    for (const TiXmlElement* child = element->FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement()) {
        if (const TiXmlElement* found = plain_search(child, garment_name, depth - 1)) return found;
    }
    return nullptr;
}

// TinyXML's own answer: its parse of the padded text and the rule's four
// levels from the document's first element, on the huge stack.
inline bool tinyxml_holds_garment(const std::string& text, const std::string& garment_name) {
    const std::string buffer = padded(text);
    bool found = false;
    with_parsed(buffer.c_str(), [&](const TiXmlDocument& document) {
        const TiXmlElement* root = document.FirstChildElement();
        found = root != nullptr && plain_search(root, garment_name, 4) != nullptr;
    });
    return found;
}

// Input layout of the scene targets. The first byte: its low four bits give
// the garment name's length (targets that take a name), its high bit says
// that the text repeats a piece, the next bit that the count of repeats
// takes two bytes instead of one, the next that the name is long. The name
// follows; a long name then two bytes that say how many times (one more)
// those bytes make it. Then, for a repeating text, the count, a byte of the
// piece's length, the piece, and a byte that places the repeats in the rest
// (in 256ths of it); then the rest of the text. Repeats make long texts and
// texts with more than 10,000 '<' of short inputs; a '\x02' in the piece
// becomes the copy's number in letters, so that repeats can make many
// attributes of different names. In the text of a long name each '\x01'
// stands for the name without its last byte, which the text can then end
// as it likes (the byte itself, a reference, another byte). So a short
// input makes names and tokens longer than every block and table of the
// passes under test.
struct SceneInput {
    std::string name;
    std::string text;
};

// The copy's number in lowercase letters ("a", "b", …, "ba", …).
inline std::string copy_number(std::size_t copy) {
    std::string letters;
    do {
        letters.insert(letters.begin(), static_cast<char>('a' + copy % 26));
        copy /= 26;
    } while (copy > 0);
    return letters;
}

// The text with each '\x01' replaced by the long name's first bytes.
inline void put_long_name(SceneInput& input) {
    const std::string stand_in = input.name.substr(0, input.name.size() - 1);
    std::string text;
    for (const char c : input.text) {
        if (c == '\x01' && text.size() + stand_in.size() <= 4 * longest_text) {
            text += stand_in;
        } else {
            text += c;
        }
    }
    input.text = std::move(text);
}

inline SceneInput scene_input(const std::uint8_t* data, std::size_t size, bool takes_name) {
    SceneInput input;
    if (size == 0) return input;
    const std::uint8_t head = data[0];
    std::size_t at = 1;
    bool long_name = false;
    if (takes_name) {
        const std::size_t length = std::min<std::size_t>(head & 0x0F, size - at);
        input.name.assign(reinterpret_cast<const char*>(data + at), length);
        at += length;
        if ((head & 0x20) != 0 && length > 0 && size - at >= 2) {
            const std::size_t times =
                std::min<std::size_t>(((std::size_t{data[at]} << 8) | data[at + 1]) + 1, longest_text / length);
            at += 2;
            std::string name;
            name.reserve(times * length);
            for (std::size_t copy = 0; copy < times; ++copy) name += input.name;
            input.name = std::move(name);
            long_name = true;
        }
    }
    const std::size_t count_bytes = (head & 0x40) != 0 ? 2 : 1;
    if ((head & 0x80) == 0 || size - at < count_bytes + 2) {
        input.text.assign(reinterpret_cast<const char*>(data + at), size - at);
        if (long_name) put_long_name(input);
        return input;
    }
    std::size_t count = data[at];
    if (count_bytes == 2) count = (count << 8) | data[at + 1];
    at += count_bytes;
    const std::size_t piece_length = std::min<std::size_t>(data[at], size - at - 2);
    const std::string piece(reinterpret_cast<const char*>(data + at + 1), piece_length);
    at += 1 + piece_length;
    const std::uint8_t place = data[at++];
    const std::string rest(reinterpret_cast<const char*>(data + at), size - at);
    if (piece_length > 0 && count * piece_length > longest_text) count = longest_text / piece_length;
    const auto tags = static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '<'));
    if (tags > 0 && count * tags > most_repeated_tags) count = most_repeated_tags / tags;
    const std::size_t split = rest.size() * place / 256;
    input.text = rest.substr(0, split);
    input.text.reserve(rest.size() + count * piece_length);
    const bool numbered = piece.find('\x02') != std::string::npos;
    for (std::size_t copy = 0; copy < count; ++copy) {
        if (!numbered) {
            input.text += piece;
            continue;
        }
        const std::string number = copy_number(copy);
        for (const char c : piece) {
            if (c == '\x02') {
                input.text += number;
            } else {
                input.text += c;
            }
        }
    }
    input.text += rest.substr(split);
    if (long_name) put_long_name(input);
    return input;
}

}  // namespace fuzz
