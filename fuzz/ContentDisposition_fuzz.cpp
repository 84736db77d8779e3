// The download name a response proposes: from its Content-Disposition (filename= or filename*=), else
// from the address, with the extension of its Content-Type. The proposal is a plain name for the folder
// the caller picks: never a path, never "." or "..", never a NUL that would cut it short.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "HttpClient.h"
#include "HttpConnectionManager.h"
#include "HttpHead.h"
#include "RequestThread.h"
#include "ResponseHeaderFileNameCallback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const bool hasDisposition = input.ConsumeBool();
    const std::string disposition = input.ConsumeRandomLengthString(512);
    const std::string contentType = input.ConsumeRandomLengthString(128);
    const std::string url = input.ConsumeRemainingBytesAsString();

    auto request =
        RequestThread::MakeSingleRequest(std::make_shared<HttpConnectionManager>(),
                                         std::make_shared<HttpHead>(), nullptr, nullptr, PROGRESS_NONE, true);
    if (hasDisposition) {
        request->AddHeader("Content-Disposition", disposition);
    }
    if (!contentType.empty()) {
        request->AddHeader("Content-Type", contentType);
    }
    auto callback = std::make_shared<ResponseHeaderFileNameCallback>(
        [](std::shared_ptr<ResponseHeaderCallback>& self) { self->Confirm(false); }, url, L"download.bin", 0,
        false);
    callback->SetRequest(request);
    callback->WaitForConfirm();
    const std::wstring name = callback->GetDownloadFileName();
    HttpClient::UnregisterRequest(request->GetSerial());

    fuzz::Check(name.find_first_of(L"/\\") == std::wstring::npos, "the name is not a path");
    fuzz::Check(name.find(L'\0') == std::wstring::npos, "the name holds no NUL");
    fuzz::Check(name != L"." && name != L"..", "the name is not a folder reference");
    return 0;
}
