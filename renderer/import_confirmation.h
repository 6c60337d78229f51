// Asks a running renderer, through its live library, whether its scene holds
// the garment's active model set.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "renderer/scene_text.h"
#include "xml/scene_recognizer.h"

class TiXmlElement;

// What one import job keeps between its polls: the scene text it read last,
// byte for byte, with the garment's name and the answer no. The answer
// depends on nothing else, so a poll that brings the same text again is
// answered without reading it again. A text in which no element can carry
// the name (scene_may_hold_garment) is answered no in one pass over it, and
// nothing of it is kept; a text that changed from a kept one is read at
// once. A text that holds the garment ends the job's wait: it is read where
// it lies and not kept. One per job, used by that job's thread only; never
// shared between jobs.
//
// A text that needs reading is read by the scene recognizer, which answers
// as TinyXML's parse and find_active_model_set would, at any depth; only
// where it cannot be sure does TinyXML parse the text (within the outside
// XML depth limit, on the XML stack).
class SceneMemory {
public:
    SceneMemory() = default;
    SceneMemory(const SceneMemory&) = delete;
    SceneMemory& operator=(const SceneMemory&) = delete;

    // Whether scene[0, length) holds the garment's active model set, with
    // scene[length] == '\0' (a std::string's data): the kept answer when the
    // text and the name are those of the last call, otherwise a search of
    // the text. A text that does not hold it is copied and kept; a
    // source_lock that guards the scene is released once the copy is made.
    bool holds_garment(const char* scene, std::size_t length, const std::string& garment_name,
                       std::unique_lock<std::mutex>* source_lock = nullptr);

    // The same for a '\0'-terminated scene, whose length is found in the
    // pass that compares it with the kept text or scans it.
    bool holds_garment(const char* scene, const std::string& garment_name,
                       std::unique_lock<std::mutex>* source_lock = nullptr);

    // How many texts the recognizer has read for this memory, and how many
    // TinyXML has parsed where the recognizer could not be sure.
    int readings() const { return reading_count_; }
    int parses() const { return parse_count_; }

    // A text that changed from the kept one is read on from the last
    // checkpoint of the kept text's reading before the change. Tests space
    // the checkpoints closely; where the last poll's reading of its text
    // began (0: the start; an unsure reading's copy is read again from the
    // checkpoints of that reading).
    void set_checkpoint_spacing(std::size_t bytes) { checkpoints_.set_spacing(bytes); }
    std::size_t last_reading_from() const { return read_from_; }
    const ReadingCheckpoints& checkpoints() const { return checkpoints_; }

private:
    // Keeps nothing (a text answered without reading it, or one that holds
    // the garment); false.
    bool forget_text();
    // Reads scene[0, length] (its '\0' included) where it lies, on from the
    // kept text's checkpoints that lie before the first shared bytes when
    // the name is the same; unless it holds the garment, copies it,
    // releases the source_lock and answers from the copy.
    bool read_new_text(const char* scene, std::size_t length, std::size_t shared, const std::string& garment_name,
                       std::unique_lock<std::mutex>* source_lock);
    // Replaces the kept text by a copy of scene (only the bytes from shared
    // on are copied when the buffer stays); false when there is no memory
    // for it (nothing is kept then).
    bool keep(const char* scene, std::size_t length, std::size_t shared, const std::string& garment_name);
    // The answer for the kept text, from the reading where it lay, read
    // again where that was unsure, and parsed by TinyXML where the copy is
    // too. A no is kept (unless the search could not run: false, no answer
    // kept); a yes forgets the text.
    bool search_kept_text(Recognition recognized);

    SceneBuffer text_;  // length_ bytes and four '\0' bytes
    std::size_t length_ = 0;
    bool kept_ = false;  // text_ holds the last text read
    std::string garment_;
    bool answered_ = false;
    bool answer_ = false;
    SceneRecognizer recognizer_;
    ReadingCheckpoints checkpoints_;  // of the kept text's reading, for garment_
    std::size_t read_from_ = 0;
    int reading_count_ = 0;
    int parse_count_ = 0;
};

// true when the renderer of process_id reports the garment's active model
// set; every failure on the way is false. The memory belongs to the job
// that polls.
bool confirm_import(const std::string& garment_name, int process_id, SceneMemory& memory);

// false only when no element that TinyXML builds from text[0, length) can
// carry garment_name as its "name" (no '&' or '\0' in the text, and the
// name's bytes nowhere in it): such a text needs no reading. One pass.
bool scene_may_hold_garment(const char* text, std::size_t length, const std::string& garment_name);

// Depth-first search, each element before its children, down to depth
// levels: an element whose "name" is the garment's name and whose
// "modelset" is absent or "active". A "modelset" of any other value hides
// the element's whole subtree. Null when none.
const TiXmlElement* find_active_model_set(const TiXmlElement* element, const std::string& garment_name, int depth);

// The same question for the recognizer, about garment_name.
ShownElementQuery active_model_set_query(const std::string& garment_name);

// Levels of the scene searched for a renderer version: 3 up to version 6,
// 4 from version 7.
int scene_search_depth(int version);
