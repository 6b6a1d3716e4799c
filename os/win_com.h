#pragma once

// COM helpers for the Windows sides of the seams (only *_windows.cpp include this): an owning
// interface pointer, and the Core Audio identifiers more than one seam uses, defined here so no
// GUID library is needed at link time.

#if defined(_WIN32)
#include <windows.h>

#include <objbase.h>
#include <propsys.h>

namespace os::win
{

template <typename T>
struct ComPtr
{
    T* p = nullptr;
    ComPtr() = default;
    ComPtr (const ComPtr&) = delete;
    ComPtr& operator= (const ComPtr&) = delete;
    ~ComPtr()
    {
        if (p != nullptr)
            p->Release();
    }
    T* operator->() const { return p; }
    T** out() { return &p; }
    void** outVoid() { return reinterpret_cast<void**> (&p); }
};

inline constexpr CLSID clsidDeviceEnumerator = { 0xBCDE0395, 0xE52F, 0x467C, { 0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E } };
inline constexpr IID iidDeviceEnumerator = { 0xA95664D2, 0x9614, 0x4F35, { 0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6 } };
inline constexpr PROPERTYKEY keyFriendlyName = { { 0xA45C254E, 0xDF1C, 0x4EFD, { 0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0 } }, 14 };
inline constexpr PROPERTYKEY keyDeviceFormat = { { 0xF19F064D, 0x082C, 0x4E27, { 0xBC, 0x73, 0x68, 0x82, 0xA1, 0xBB, 0x8E, 0x4C } }, 0 };

} // namespace os::win
#endif
