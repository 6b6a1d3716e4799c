#pragma once

#include <juce_core/juce_core.h>

#include <memory>
#include <string_view>

namespace dravik::state
{

// Whether UTF-8 text is XML of the small form a saved state takes, checked strictly and in one
// bounded pass before the framework's XML reader sees it (that reader never returns on some
// malformed text and reads past the end of other text):
// - an optional declaration "<?xml ...?>" at the very start, and whitespace;
// - one root element; elements with ASCII names, attributes in single or double quotes, each
//   name at most once per element, no deeper than maxDepth; end tags that match their start tags;
// - text and attribute values without control characters other than tab and line ends, with "&"
//   only in a complete reference: one of the five named entities or a character reference to a
//   character other than zero or a surrogate, each ending in ";";
// - nothing else: no processing instruction after the declaration, no comment, CDATA section or
//   document type, and only whitespace after the root element.
// Works on bytes: every marker is ASCII and no byte of a multi-byte UTF-8 character is.
bool isStateXml (std::string_view text, int maxDepth);

// Well-formed UTF-8 as Unicode's table of byte sequences gives it: no overlong forms, no
// surrogates, nothing above U+10FFFF. The framework's XML reader steps past the end of a
// malformed character, and a string built from a zero-terminated text counts an overlong form as
// fewer bytes than it copies.
bool isWellFormedUtf8 (std::string_view text);

// The framework's XML reader behind both gates: null for text that fails either, or that the
// reader refuses.
std::unique_ptr<juce::XmlElement> parseStateText (std::string_view utf8, int maxDepth);

} // namespace dravik::state
