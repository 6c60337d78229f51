// Asks a running renderer, through its live library, whether its scene holds
// the garment's active model set.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

class TiXmlElement;

// What one import job keeps between its polls: the scene text it searched
// last, byte for byte, with the garment's name and the answer. The answer
// depends on nothing else, so a poll that brings the same text again is
// answered without a parse. One per job, used by that job's thread only;
// never shared between jobs.
class SceneMemory {
public:
    SceneMemory() = default;
    SceneMemory(const SceneMemory&) = delete;
    SceneMemory& operator=(const SceneMemory&) = delete;

    // Whether scene[0, length) holds the garment's active model set: the
    // kept answer when the text and the name are those of the last call,
    // otherwise a search of a copy of the text, which is then kept. A
    // source_lock that guards the scene is released once the copy is made,
    // before the search.
    bool holds_garment(const char* scene, std::size_t length, const std::string& garment_name,
                       std::unique_lock<std::mutex>* source_lock = nullptr);

    // How many times TinyXML has parsed a text for this memory.
    int parses() const { return parse_count_; }

private:
    // The kept answer, when scene and garment_name are those kept.
    bool recall(const char* scene, std::size_t length, const std::string& garment_name, bool& answer);
    // Replaces the kept text by a copy of scene; false when there is no
    // memory for it (nothing is kept then).
    bool keep(const char* scene, std::size_t length, const std::string& garment_name);
    // Searches the kept text and keeps the answer (unless the search could
    // not run, which is false without an answer kept).
    bool search_kept_text();

    std::unique_ptr<char[]> text_;  // length_ bytes and four '\0' bytes
    std::size_t length_ = 0;
    std::string garment_;
    bool answered_ = false;
    bool answer_ = false;
    // The kept text_ holds no '&', no '\0' and not the garment_'s name, so
    // its answer_ came without a parse.
    bool clean_ = false;
    // Set by recall for the next keep and search: how many leading bytes the
    // new text_ shares with the kept one, and whether those bytes are known
    // clean_ (the kept text_ was, for the same garment_).
    std::size_t shared_prefix_ = 0;
    bool shared_prefix_clean_ = false;
    int parse_count_ = 0;
};

// true when the renderer of process_id reports the garment's active model
// set; every failure on the way is false. The memory belongs to the job
// that polls.
bool confirm_import(const std::string& garment_name, int process_id, SceneMemory& memory);

// false only when no element that TinyXML builds from text[0, length) can
// carry garment_name as its "name" (no '&' or '\0' in the text, and the
// name's bytes nowhere in it): such a text needs no parse.
bool scene_may_hold_garment(const char* text, std::size_t length, const std::string& garment_name);

// The same, for a text whose first clean_prefix bytes are already known to
// hold no '&', no '\0' and no whole occurrence of the name: only the rest,
// and occurrences that reach into it, are looked at.
bool scene_may_hold_garment(const char* text, std::size_t length, const std::string& garment_name,
                            std::size_t clean_prefix);

// Depth-first search, each element before its children, down to depth
// levels: an element whose "name" is the garment's name and whose
// "modelset" is absent or "active". A "modelset" of any other value hides
// the element's whole subtree. Null when none.
const TiXmlElement* find_active_model_set(const TiXmlElement* element, const std::string& garment_name, int depth);

// Levels of the scene searched for a renderer version: 3 up to version 6,
// 4 from version 7.
int scene_search_depth(int version);
