#pragma once

// The endpoint seam Capscope stands on: the active render and capture endpoints, each with its
// friendly name, its device-format property and the format-support question of its audio client.
// Core Audio behind it on Windows (endpoints_windows.cpp), the Windows-state file on Linux
// (endpoints_linux.cpp). Results are HRESULTs, as the platform gives them.

#include "os/winstate/hresult.h"
#include "os/winstate/state.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace capscope
{

using winstate::Flow;
using winstate::HResult;
using winstate::ShareMode;

// PKEY_AudioEngine_DeviceFormat as read from the property store.
struct DeviceFormatProperty
{
    enum class Kind
    {
        unreadable, // GetValue failed or the property is missing
        notBlob,    // a value of another type than VT_BLOB
        blob,
    };
    Kind kind = Kind::unreadable;
    std::size_t blobSize = 0;        // the BLOB's cbSize
    bool hasData = false;            // pBlobData was not null
    std::vector<std::uint8_t> bytes; // a copy of the data when there is some
};

class Endpoint
{
public:
    virtual ~Endpoint() = default;

    // PKEY_Device_FriendlyName in UTF-8: empty when it is missing, not a wide string, or cannot
    // be converted.
    virtual std::string friendlyName() = 0;

    virtual DeviceFormatProperty deviceFormat() = 0;

    // Activates the endpoint's IAudioClient; isFormatSupported needs it.
    virtual HResult activateAudioClient() = 0;

    // IAudioClient::IsFormatSupported with `format` (a WAVEFORMATEX[TENSIBLE]). With
    // `closestMatch` null the call gets no closest-match pointer at all; otherwise it gets one,
    // and a format returned there is copied into *closestMatch and freed.
    virtual HResult isFormatSupported (ShareMode mode, std::span<const std::uint8_t> format,
                                       std::vector<std::uint8_t>* closestMatch) = 0;
};

class EndpointSystem
{
public:
    virtual ~EndpointSystem() = default;

    virtual HResult initialise() = 0;       // CoInitializeEx, multithreaded
    virtual HResult createEnumerator() = 0; // the MMDevice enumerator
    virtual void uninitialise() = 0;        // CoUninitialize

    // The active endpoints of a flow in the collection's order. An endpoint that cannot be got or
    // whose property store cannot be opened is left out. False when the enumeration itself failed.
    virtual bool activeEndpoints (Flow flow, std::vector<std::unique_ptr<Endpoint>>& out) = 0;
};

// Core Audio on Windows, the Windows-state file elsewhere.
std::unique_ptr<EndpointSystem> makePlatformEndpointSystem();

} // namespace capscope
