#pragma once

// The result codes the Windows facilities give, as plain numbers, so stand-ins and the code above
// them can speak them without Windows headers. Names avoid the platform's macro names.

#include <cstdint>

namespace winstate
{

using HResult = std::int32_t;

constexpr HResult hrOk = 0;                                              // S_OK
constexpr HResult hrFalse = 1;                                           // S_FALSE
constexpr HResult hrNotImplemented = static_cast<HResult> (0x80004001);  // E_NOTIMPL
constexpr HResult hrPointer = static_cast<HResult> (0x80004003);         // E_POINTER
constexpr HResult hrFail = static_cast<HResult> (0x80004005);            // E_FAIL
constexpr HResult hrAccessDenied = static_cast<HResult> (0x80070005);    // E_ACCESSDENIED
constexpr HResult hrInvalidArg = static_cast<HResult> (0x80070057);      // E_INVALIDARG
constexpr HResult hrNotFound = static_cast<HResult> (0x80070490);        // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
constexpr HResult hrClassNotRegistered = static_cast<HResult> (0x80040154); // REGDB_E_CLASSNOTREG
constexpr HResult hrDeviceInvalidated = static_cast<HResult> (0x88890004);  // AUDCLNT_E_DEVICE_INVALIDATED
constexpr HResult hrUnsupportedFormat = static_cast<HResult> (0x88890008);  // AUDCLNT_E_UNSUPPORTED_FORMAT

constexpr bool succeeded (HResult hr) { return hr >= 0; }

// Win32 error codes (the registry API returns these directly).
constexpr long errorSuccess = 0;
constexpr long errorFileNotFound = 2;
constexpr long errorAccessDenied = 5;
constexpr long errorInvalidParameter = 87;
constexpr long errorMoreData = 234;
constexpr long errorNoMoreItems = 259;

} // namespace winstate
