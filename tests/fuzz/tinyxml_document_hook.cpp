// TinyXML's parse asks each node it reads for its document, and the answer
// walks up the parents, so a text costs the square of its depth: a
// reference parse of a text 10,000 levels deep took seconds under the
// sanitizers, far more than the code under test. The answer is used only to
// note the parse's first error. While the reference parses a document of its
// own (with_parsed), every node it reads hangs below that document, so the
// walk's answer is known: the fuzz targets link TinyXML's calls to the walk
// (--wrap) to this hook, which gives that document at once and walks for any
// other node.
#include <tinyxml.h>

#include "tests/fuzz/fuzz_support.h"

namespace fuzz {

thread_local const TiXmlDocument* document_being_parsed = nullptr;

}  // namespace fuzz

// TiXmlNode::GetDocument() const, by its linker names.
extern "C" const TiXmlDocument* __real__ZNK9TiXmlNode11GetDocumentEv(const TiXmlNode* node);

extern "C" const TiXmlDocument* __wrap__ZNK9TiXmlNode11GetDocumentEv(const TiXmlNode* node) {
    if (fuzz::document_being_parsed != nullptr) return fuzz::document_being_parsed;
    return __real__ZNK9TiXmlNode11GetDocumentEv(node);
}
