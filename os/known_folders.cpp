/*
 * Reads environment variables with the blanks trimmed and maps folder kinds to variable names, the
 * two steps each platform's knownFolder() chains before using its fallback.
 */
#include "known_folders.h"

#include "text.h"

namespace os
{

std::string trimmedEnvironmentVariable (std::string_view name)
{
    const auto v = environmentVariable (name);
    return v ? trimBlank (*v) : std::string();
}

const char* knownFolderVariable (KnownFolder folder)
{
    switch (folder)
    {
        case KnownFolder::localAppData: return "LOCALAPPDATA";
        case KnownFolder::roamingAppData: return "APPDATA";
        case KnownFolder::programFiles: return "ProgramFiles";
    }
    return "";
}

} // namespace os
