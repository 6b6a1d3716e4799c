// Capscope's endpoints on Windows: Core Audio through COM. Nothing is kept between runs; every
// object is released before the call that made it returns or with its owner.

#include "endpoints.h"

#include "os/win_com.h"
#include "os/winstate/wave_format.h"

#include <windows.h>

#include <cstring>
#include <objbase.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <propsys.h>

namespace capscope
{

namespace
{
    // Platform identifiers, defined here so no GUID library is needed at link time.
    using os::win::ComPtr;
    constexpr const CLSID& clsidEnumerator = os::win::clsidDeviceEnumerator;
    constexpr const IID& iidEnumerator = os::win::iidDeviceEnumerator;
    constexpr IID iidAudioClient = { 0x1CB9AD4C, 0xDBFA, 0x4C32, { 0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2 } };
    using os::win::keyDeviceFormat;
    using os::win::keyFriendlyName;

    // UTF-16 to UTF-8; empty when the text is not valid UTF-16.
    std::string utf8 (const wchar_t* text)
    {
        const int n = ::WideCharToMultiByte (CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
        // The count includes the terminating null: "Mic" gives 4 and is cut back to 3 below. A
        // count of 1 is empty text and 0 a failed conversion.
        if (n <= 1)
            return {};
        std::string out (static_cast<std::size_t> (n), '\0');
        if (::WideCharToMultiByte (CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(), n, nullptr, nullptr) != n)
            return {};
        out.resize (static_cast<std::size_t> (n - 1));
        return out;
    }

    // Takes over the caller's references to the device and its property store without adding its
    // own, so the caller must not release them afterwards. The audio client joins them once
    // activated. Endpoints have to be destroyed before COM is uninitialised, because the
    // destructor still calls into these objects.
    class CoreAudioEndpoint final : public Endpoint
    {
    public:
        CoreAudioEndpoint (IMMDevice* d, IPropertyStore* s) : device (d), store (s) {}
        ~CoreAudioEndpoint() override
        {
            if (client != nullptr)
                client->Release();
            store->Release();
            device->Release();
        }

        std::string friendlyName() override
        {
            PROPVARIANT value;
            ::PropVariantInit (&value);
            std::string name;
            // The type is tested before the union member is read; a value of another type leaves
            // the name empty, and is still cleared below.
            if (SUCCEEDED (store->GetValue (keyFriendlyName, &value)) && value.vt == VT_LPWSTR && value.pwszVal != nullptr)
                name = utf8 (value.pwszVal);
            ::PropVariantClear (&value);
            return name;
        }

        DeviceFormatProperty deviceFormat() override
        {
            DeviceFormatProperty p;
            PROPVARIANT value;
            ::PropVariantInit (&value);
            // On failure p keeps its default kind, unreadable.
            if (SUCCEEDED (store->GetValue (keyDeviceFormat, &value)))
            {
                if (value.vt != VT_BLOB)
                    p.kind = DeviceFormatProperty::Kind::notBlob;
                else
                {
                    p.kind = DeviceFormatProperty::Kind::blob;
                    // Size and data presence are recorded separately, so a blob that claims a size
                    // but has a null pointer can be told from an empty one.
                    p.blobSize = value.blob.cbSize;
                    p.hasData = value.blob.pBlobData != nullptr;
                    if (p.hasData)
                        p.bytes.assign (value.blob.pBlobData, value.blob.pBlobData + value.blob.cbSize);
                }
            }
            ::PropVariantClear (&value);
            return p;
        }

        HResult activateAudioClient() override
        {
            // A repeated call keeps the client already held; activating again would overwrite the
            // pointer and leak its reference.
            if (client != nullptr)
                return S_OK;
            return device->Activate (iidAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**> (&client));
        }

        HResult isFormatSupported (ShareMode mode, std::span<const std::uint8_t> format, std::vector<std::uint8_t>* closestMatch) override
        {
            if (client == nullptr)
                return E_POINTER;
            // The structure is read through its own size fields; keep it aligned in a copy.
            std::vector<std::uint64_t> aligned ((format.size() + 7) / 8);
            // The buffer is rounded up to whole 8-byte words: an 18-byte format gets 3 words, a
            // 40-byte one exactly 5.
            std::memcpy (aligned.data(), format.data(), format.size());
            WAVEFORMATEX* closest = nullptr;
            const auto shareMode = mode == ShareMode::shared ? AUDCLNT_SHAREMODE_SHARED : AUDCLNT_SHAREMODE_EXCLUSIVE;
            // A result of S_FALSE means a closest match was offered. It is also a success code, so
            // SUCCEEDED alone does not tell it from S_OK.
            const HRESULT hr = client->IsFormatSupported (shareMode, reinterpret_cast<const WAVEFORMATEX*> (aligned.data()),
                                                          closestMatch != nullptr ? &closest : nullptr);
            if (closest != nullptr)
            {
                if (closestMatch != nullptr)
                {
                    const auto* bytes = reinterpret_cast<const std::uint8_t*> (closest);
                    // The length comes from the structure itself: 18 bytes plus cbSize, so 40 for
                    // an extensible format with 22 extra. The copy has to be made before the
                    // memory is freed. When no match is returned, the caller's vector is left
                    // unchanged.
                    closestMatch->assign (bytes, bytes + winstate::waveFormatExSize + closest->cbSize);
                }
                ::CoTaskMemFree (closest);
            }
            return hr;
        }

    private:
        IMMDevice* device;
        IPropertyStore* store;
        IAudioClient* client = nullptr;
    };

    // Expects initialise, then a successful createEnumerator, before activeEndpoints, which uses
    // the enumerator without a null check. uninitialise comes last, after the endpoints handed out
    // are gone.
    class CoreAudioSystem final : public EndpointSystem
    {
    public:
        ~CoreAudioSystem() override
        {
            // Null after uninitialise, so the enumerator is not released twice.
            if (enumerator != nullptr)
                enumerator->Release();
        }

        HResult initialise() override { return ::CoInitializeEx (nullptr, COINIT_MULTITHREADED); }

        HResult createEnumerator() override
        {
            return ::CoCreateInstance (clsidEnumerator, nullptr, CLSCTX_ALL, iidEnumerator, reinterpret_cast<void**> (&enumerator));
        }

        void uninitialise() override
        {
            // The enumerator must be released while COM is still initialised, hence before
            // CoUninitialize.
            if (enumerator != nullptr)
                enumerator->Release();
            enumerator = nullptr;
            ::CoUninitialize();
        }

        bool activeEndpoints (Flow flow, std::vector<std::unique_ptr<Endpoint>>& out) override
        {
            // Cleared first, so a failed enumeration leaves an empty list and not the results of
            // an earlier flow.
            out.clear();
            ComPtr<IMMDeviceCollection> collection;
            if (FAILED (enumerator->EnumAudioEndpoints (flow == Flow::render ? eRender : eCapture, DEVICE_STATE_ACTIVE, collection.out())))
                return false;
            UINT count = 0;
            if (FAILED (collection->GetCount (&count)))
                return false;
            for (UINT i = 0; i < count; ++i)
            {
                IMMDevice* device = nullptr;
                // Skipping one device keeps the others in collection order, and the call still
                // returns true.
                if (FAILED (collection->Item (i, &device)))
                    continue;
                IPropertyStore* store = nullptr;
                if (FAILED (device->OpenPropertyStore (STGM_READ, &store)))
                {
                    // No endpoint owns the device yet, so it is released by hand here.
                    device->Release();
                    continue;
                }
                // From here the endpoint owns both references.
                out.push_back (std::make_unique<CoreAudioEndpoint> (device, store));
            }
            return true;
        }

    private:
        IMMDeviceEnumerator* enumerator = nullptr;
    };
} // namespace

std::unique_ptr<EndpointSystem> makePlatformEndpointSystem()
{
    return std::make_unique<CoreAudioSystem>();
}

} // namespace capscope
