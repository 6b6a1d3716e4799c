// The endpoint helpers on Windows: MMDevice for the readers, the audio policy service's
// undocumented configuration interface for the two setters. Every call has its own COM scope
// and releases every object before it returns.

#include "EndpointHelpers.h"

#include "os/win_com.h"
#include "os/win_text.h"

#include <windows.h>

#include <objbase.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <propsys.h>

namespace dravik::platform
{

namespace
{
    using os::win::ComPtr;
    using os::win::keyDeviceFormat;
    using os::win::keyFriendlyName;
    constexpr CLSID clsidPolicyConfig = { 0x870AF99C, 0x171D, 0x4F9E, { 0xAF, 0x0D, 0xE6, 0x3D, 0xF4, 0x0C, 0x2B, 0xC9 } };
    // CoCreateInstance is asked for exactly this interface, and the pointer it returns is used
    // through the table declared below, so the id and that declaration must change together.
    constexpr IID iidPolicyConfig = { 0xF8679F50, 0x850A, 0x41CF, { 0x9C, 0x72, 0x43, 0x0F, 0x29, 0x02, 0x90, 0xC8 } };

    // The policy-configuration interface: only slot 6 (SetDeviceFormat) and slot 13 (the
    // default endpoint) are called; the slots between are declared to keep the table's order.
    // A COM interface is released, never deleted through a pointer: no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
    struct IPolicyConfig : public IUnknown
    {
        // IUnknown's three methods fill slots 0 to 2, so this one is slot 3. Calls go by position:
        // dropping one declaration here would make SetDefaultEndpoint call slot 12 instead of 13.
        virtual HRESULT STDMETHODCALLTYPE GetMixFormat (PCWSTR, void**) = 0;                  // 3
        virtual HRESULT STDMETHODCALLTYPE GetDeviceFormat (PCWSTR, INT, void**) = 0;          // 4
        virtual HRESULT STDMETHODCALLTYPE ResetDeviceFormat (PCWSTR) = 0;                      // 5
        virtual HRESULT STDMETHODCALLTYPE SetDeviceFormat (PCWSTR, void*, void*) = 0;          // 6
        virtual HRESULT STDMETHODCALLTYPE GetProcessingPeriod (PCWSTR, INT, PINT64, PINT64) = 0; // 7
        virtual HRESULT STDMETHODCALLTYPE SetProcessingPeriod (PCWSTR, PINT64) = 0;            // 8
        virtual HRESULT STDMETHODCALLTYPE GetShareMode (PCWSTR, void*) = 0;                    // 9
        virtual HRESULT STDMETHODCALLTYPE SetShareMode (PCWSTR, void*) = 0;                    // 10
        virtual HRESULT STDMETHODCALLTYPE GetPropertyValue (PCWSTR, const PROPERTYKEY&, PROPVARIANT*) = 0; // 11
        virtual HRESULT STDMETHODCALLTYPE SetPropertyValue (PCWSTR, const PROPERTYKEY&, PROPVARIANT*) = 0; // 12
        virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint (PCWSTR, ERole) = 0;              // 13
    };
#pragma GCC diagnostic pop

    // Declare it before any ComPtr in a function. Locals are destroyed in reverse order, so the
    // interfaces are then released while COM is still initialised on the thread.
    struct ComScope
    {
        HRESULT hr = ::CoInitializeEx (nullptr, COINIT_MULTITHREADED);
        ComScope() = default;
        ComScope (const ComScope&) = delete;
        ComScope& operator= (const ComScope&) = delete;
        ~ComScope()
        {
            // COM wants one CoUninitialize for each successful CoInitializeEx, so the decision is
            // taken from the hr stored at construction.
            if (comScopeMustUninitialise (hr))
                ::CoUninitialize();
        }
        bool usable() const { return comScopeUsable (hr); }
    };

    // Owns what GetValue puts into the variant. PropVariantClear frees the string or blob, so
    // readers must copy the data out before this object goes out of scope; friendlyName and
    // deviceFormatBytes both do.
    struct PropVariant
    {
        PROPVARIANT v;
        PropVariant() { ::PropVariantInit (&v); }
        ~PropVariant() { ::PropVariantClear (&v); }
        PropVariant (const PropVariant&) = delete;
        PropVariant& operator= (const PropVariant&) = delete;
    };

    // Holds the string that IMMDevice::GetId allocates for its caller. CoTaskMemFree accepts null,
    // so a failed GetId needs no special case.
    struct CoString
    {
        LPWSTR p = nullptr;
        ~CoString() { ::CoTaskMemFree (p); }
    };

    bool makeEnumerator (ComPtr<IMMDeviceEnumerator>& out)
    {
        return SUCCEEDED (::CoCreateInstance (os::win::clsidDeviceEnumerator, nullptr, CLSCTX_ALL, os::win::iidDeviceEnumerator, out.outVoid()));
    }

    HRESULT createPolicyConfig (ComPtr<IPolicyConfig>& out)
    {
        return ::CoCreateInstance (clsidPolicyConfig, nullptr, CLSCTX_ALL, iidPolicyConfig, out.outVoid());
    }

    std::string friendlyName (IMMDevice* device)
    {
        ComPtr<IPropertyStore> store;
        if (FAILED (device->OpenPropertyStore (STGM_READ, store.out())))
            return {};
        PropVariant value;
        // The type tag is checked before the union member is read, since pwszVal means something
        // only for VT_LPWSTR. A failure gives an empty name, which readInfo accepts.
        if (FAILED (store->GetValue (keyFriendlyName, &value.v)) || value.v.vt != VT_LPWSTR || value.v.pwszVal == nullptr)
            return {};
        return os::win::narrow (value.v.pwszVal);
    }

    // The device format as bytes; nothing when it is not a blob.
    bool deviceFormatBytes (IMMDeviceEnumerator* enumerator, const std::string& id, std::vector<std::uint8_t>& out)
    {
        ComPtr<IMMDevice> device;
        if (FAILED (enumerator->GetDevice (os::win::wide (id).c_str(), device.out())))
            return false;
        ComPtr<IPropertyStore> store;
        if (FAILED (device->OpenPropertyStore (STGM_READ, store.out())))
            return false;
        PropVariant value;
        if (FAILED (store->GetValue (keyDeviceFormat, &value.v)) || value.v.vt != VT_BLOB || value.v.blob.pBlobData == nullptr)
            return false;
        // Copies the blob while value still owns it; the destructor frees the original when the
        // function returns.
        out.assign (value.v.blob.pBlobData, value.v.blob.pBlobData + value.v.blob.cbSize);
        return true;
    }

    // Only a missing id counts as failure, and then info is left untouched. A device whose name
    // cannot be read still succeeds with an empty name.
    bool readInfo (IMMDevice* device, EndpointInfo& info)
    {
        CoString id;
        if (FAILED (device->GetId (&id.p)) || id.p == nullptr)
            return false;
        info.id = os::win::narrow (id.p);
        info.name = friendlyName (device);
        return true;
    }
} // namespace

// This build keeps no count of its COM scopes, so the answer is constant.
int comInitialisationsOutstanding() { return 0; }

std::vector<EndpointInfo> listRenderEndpoints()
{
    ComScope com;
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (! com.usable() || ! makeEnumerator (enumerator))
        return {};
    ComPtr<IMMDeviceCollection> collection;
    UINT count = 0;
    // The order matters: GetCount is reached only when EnumAudioEndpoints has succeeded and filled
    // collection.
    if (FAILED (enumerator->EnumAudioEndpoints (eRender, DEVICE_STATE_ACTIVE, collection.out()))
        || FAILED (collection->GetCount (&count)))
        return {};
    std::vector<EndpointInfo> out;
    for (UINT i = 0; i < count; ++i)
    {
        ComPtr<IMMDevice> device;
        EndpointInfo info;
        // A device that fails here is skipped and the loop goes on, so the list can be shorter
        // than count. The ComPtr is made anew in each round and releases its device at the end of
        // it.
        if (SUCCEEDED (collection->Item (i, device.out())) && readInfo (device.p, info))
            out.push_back (std::move (info));
    }
    return out;
}

EndpointInfo getDefaultRenderEndpoint()
{
    ComScope com;
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    EndpointInfo info;
    // The result of readInfo can be ignored because a failure leaves info empty, which is also the
    // answer when there is no default endpoint.
    if (com.usable() && makeEnumerator (enumerator) && SUCCEEDED (enumerator->GetDefaultAudioEndpoint (eRender, eConsole, device.out())))
        readInfo (device.p, info);
    return info;
}

// A constant stamp never moves, so on Windows it cannot tell a caller that the endpoints changed.
std::uint64_t endpointChangeStamp() { return 0; }

double getEndpointSampleRate (const std::string& id)
{
    ComScope com;
    ComPtr<IMMDeviceEnumerator> enumerator;
    std::vector<std::uint8_t> format;
    // The tests run left to right, so enumerator.p is used only after makeEnumerator has filled
    // it. Each failure, including an unknown id or a format that is not a blob, answers 0.
    if (! com.usable() || id.empty() || ! makeEnumerator (enumerator) || ! deviceFormatBytes (enumerator.p, id, format))
        return 0;
    return deviceFormatRate (&format);
}

bool setDefaultPlaybackEndpoint (const std::string& id, std::string& error)
{
    if (id.empty())
        return error = endpointText::emptyId(), false;
    ComScope com;
    if (! com.usable())
        return error = endpointText::comUnusable(), false;
    ComPtr<IPolicyConfig> policy;
    if (FAILED (createPolicyConfig (policy)))
        return error = endpointText::noPolicyConfigForDefault(), false;
    const auto wideId = os::win::wide (id);
    HRESULT firstFailure = S_OK;
    // Both roles are set even if the first fails, and the first failure is reported. If console
    // succeeds and communications fails, the function returns false although the console default
    // has already changed.
    for (const ERole role : { eConsole, eCommunications })
        if (const HRESULT hr = policy->SetDefaultEndpoint (wideId.c_str(), role); FAILED (hr) && SUCCEEDED (firstFailure))
            firstFailure = hr;
    if (FAILED (firstFailure))
        return error = endpointText::setDefaultFailed (firstFailure), false;
    return true;
}

bool setEndpointDeviceFormat (const std::string& id, double sampleRate, std::string& error)
{
    if (id.empty() || ! (sampleRate > 0))
        return error = endpointText::badFormatRequest(), false;
    ComScope com;
    if (! com.usable())
        return error = endpointText::comUnusable(), false;

    // Two channels stand when the current format cannot be read, so that failure does not stop the
    // change. The inner block releases the enumerator and the old format bytes before the policy
    // object is created.
    std::uint16_t channels = 2;
    {
        ComPtr<IMMDeviceEnumerator> enumerator;
        std::vector<std::uint8_t> current;
        if (makeEnumerator (enumerator) && deviceFormatBytes (enumerator.p, id, current))
            channels = deviceFormatChannels (&current);
    }
    ComPtr<IPolicyConfig> policy;
    if (const HRESULT hr = createPolicyConfig (policy); FAILED (hr))
        return error = endpointText::noPolicyConfigForFormat (hr), false;

    auto format = makeDeviceFormat24 (sampleRate, channels);
    // The same buffer is passed for both format arguments, and it is not const because the slot
    // takes void pointers. The temporary wide id lives until the call has returned.
    if (const HRESULT hr = policy->SetDeviceFormat (os::win::wide (id).c_str(), format.data(), format.data()); FAILED (hr))
        return error = endpointText::setDeviceFormatFailed (hr), false;
    return true;
}

} // namespace dravik::platform
