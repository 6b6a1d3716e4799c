// Capscope's endpoints on Windows: Core Audio through COM. Nothing is kept between runs; every
// object is released before the call that made it returns or with its owner.

#include "endpoints.h"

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
    constexpr CLSID clsidEnumerator = { 0xBCDE0395, 0xE52F, 0x467C, { 0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E } };
    constexpr IID iidEnumerator = { 0xA95664D2, 0x9614, 0x4F35, { 0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6 } };
    constexpr IID iidAudioClient = { 0x1CB9AD4C, 0xDBFA, 0x4C32, { 0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2 } };
    constexpr PROPERTYKEY keyFriendlyName = { { 0xA45C254E, 0xDF1C, 0x4EFD, { 0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50, 0xE0 } }, 14 };
    constexpr PROPERTYKEY keyDeviceFormat = { { 0xF19F064D, 0x082C, 0x4E27, { 0xBC, 0x73, 0x68, 0x82, 0xA1, 0xBB, 0x8E, 0x4C } }, 0 };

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
    };

    // UTF-16 to UTF-8; empty when the text is not valid UTF-16.
    std::string utf8 (const wchar_t* text)
    {
        const int n = ::WideCharToMultiByte (CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
        if (n <= 1)
            return {};
        std::string out (static_cast<std::size_t> (n), '\0');
        if (::WideCharToMultiByte (CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(), n, nullptr, nullptr) != n)
            return {};
        out.resize (static_cast<std::size_t> (n - 1));
        return out;
    }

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
            if (SUCCEEDED (store->GetValue (keyDeviceFormat, &value)))
            {
                if (value.vt != VT_BLOB)
                    p.kind = DeviceFormatProperty::Kind::notBlob;
                else
                {
                    p.kind = DeviceFormatProperty::Kind::blob;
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
            std::memcpy (aligned.data(), format.data(), format.size());
            WAVEFORMATEX* closest = nullptr;
            const auto shareMode = mode == ShareMode::shared ? AUDCLNT_SHAREMODE_SHARED : AUDCLNT_SHAREMODE_EXCLUSIVE;
            const HRESULT hr = client->IsFormatSupported (shareMode, reinterpret_cast<const WAVEFORMATEX*> (aligned.data()),
                                                          closestMatch != nullptr ? &closest : nullptr);
            if (closest != nullptr)
            {
                if (closestMatch != nullptr)
                {
                    const auto* bytes = reinterpret_cast<const std::uint8_t*> (closest);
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

    class CoreAudioSystem final : public EndpointSystem
    {
    public:
        ~CoreAudioSystem() override
        {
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
            if (enumerator != nullptr)
                enumerator->Release();
            enumerator = nullptr;
            ::CoUninitialize();
        }

        bool activeEndpoints (Flow flow, std::vector<std::unique_ptr<Endpoint>>& out) override
        {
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
                if (FAILED (collection->Item (i, &device)))
                    continue;
                IPropertyStore* store = nullptr;
                if (FAILED (device->OpenPropertyStore (STGM_READ, &store)))
                {
                    device->Release();
                    continue;
                }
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
