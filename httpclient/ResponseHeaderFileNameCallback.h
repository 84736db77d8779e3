#pragma once

#include <mutex>
#include <string>

#include "ResponseHeaderCallback.h"

// Header hook of a download whose file name comes from the response: it proposes a name from the
// content disposition (filename= or filename*=utf-8''...), else from the URL (at most 64 characters),
// else the default name, appending the extension of the content type; the confirm function may replace
// it with a full path. Finalize makes the proposal the request's download path and opens its file.
class ResponseHeaderFileNameCallback : public ResponseHeaderCallback {
public:
    ResponseHeaderFileNameCallback(ConfirmFunction confirm, const std::string& url,
                                   const std::wstring& defaultName, int32_t timeout, bool skipBody);

    void WaitForConfirm() override;
    void Finalize(std::shared_ptr<RequestThread> request) override;
    std::wstring GenerateName();

    std::wstring GetDownloadFileName();
    void SetDownloadFileName(std::wstring name);
    std::wstring GetFileExtension();
    bool IsDefaultFileName();

private:
    std::mutex m_nameMutex;
    std::wstring m_downloadFileName;
    bool m_bDefaultFileName = false;
    std::wstring m_defaultFileName;
    std::string m_url;
    std::wstring m_fileExtension;
};
