// close_window TITLE: sends WM_CLOSE to every visible top-level window titled TITLE, as closing it
// from the taskbar or with Alt+F4 does. taskkill would also close the program's hidden helper
// windows (drop shadows and the like), which a user never closes.
#include <windows.h>

#include <cwchar>
#include <string>

namespace
{

struct Search
{
    const wchar_t* title;
    int closed = 0;
};

BOOL CALLBACK closeIfTitled (HWND window, LPARAM parameter)
{
    auto& search = *reinterpret_cast<Search*> (parameter);
    wchar_t text[256] {};

    if (IsWindowVisible (window) && GetWindowTextW (window, text, 256) > 0 && std::wcscmp (text, search.title) == 0)
        if (PostMessageW (window, WM_CLOSE, 0, 0))
            ++search.closed;

    return TRUE;
}

} // namespace

int wmain (int argc, wchar_t* argv[])
{
    if (argc != 2)
    {
        std::fwprintf (stderr, L"usage: close_window TITLE\n");
        return 2;
    }

    Search search { argv[1] };
    EnumWindows (closeIfTitled, reinterpret_cast<LPARAM> (&search));
    std::wprintf (L"closed %d window(s)\n", search.closed);
    return search.closed > 0 ? 0 : 1;
}
