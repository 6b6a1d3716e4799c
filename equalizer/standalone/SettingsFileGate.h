#pragma once

// The settings file's bytes checked before the framework's properties reader sees them: that
// reader hands the file to the framework's XML reader, which never returns on some malformed text
// and reads past the end of malformed UTF-8. Only the framework's core: the fuzz target over the
// settings file builds it with the saved state's gate.

#include <juce_core/juce_core.h>

#include <string_view>

namespace dravik
{

// Whether a settings file may go to the framework's reader, in either of its forms:
// - the XML form: well-formed UTF-8 of the small form the saved state's gate admits;
// - the binary form, told by its magic ("PROP", or "CPRP" with a gzip body of bounded size):
//   a count that is not negative and zero-terminated strings, each well-formed UTF-8, no key
//   empty (all of them: from the lowest count the framework wraps round and reads every one).
// In both, a value the framework itself reads as XML ("audioSetup") must pass the same gate, and
// no element has text and elements side by side (the framework crashes writing such a document
// on one line).
bool isReadableSettingsFile (std::string_view bytes);

// Start-up, before the settings are first read, with the instance lock held: a file that exists
// and fails the check is moved to "<its name>.damaged" (replacing an older one), so the program
// starts with defaults. True when it was set aside.
bool setAsideDamagedSettingsFile (const juce::File& settingsFile);

} // namespace dravik
