/*
 * Proposes a download file name from the response headers before the base class's confirm wait,
 * and applies it after a "go on". WaitForConfirm takes the extension from the content type, then a
 * name from the content disposition or from GenerateName, and stores it as the proposal. The
 * confirm function may then replace it through SetDownloadFileName, possibly from another thread,
 * so every name field is read and written under m_nameMutex. Finalize, called by the header hook
 * or by NotifyDecorateCB, turns the stored name into the request's download path and file.
 */
#include "ResponseHeaderFileNameCallback.h"

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <filesystem>
#include <vector>

#include "HttpHead.h"
#include "HttpUtility.h"
#include "RequestFile.h"
#include "RequestThread.h"
#include "os/Utf8.h"

namespace {

// A longer last URL segment is ignored, and the default name is used instead.
constexpr size_t kMaxUrlNameLength = 64;

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    // Case is folded byte by byte in ASCII, which is enough for a charset label.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::wstring ToLowerWide(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

// A server-chosen name must not steer the download outside the folder the caller picks, nor carry a NUL
// (which would cut the path short) or another control character: such a name is refused whole.
std::string PlainFileName(const std::string& name) {
    bool control = std::any_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    if (control) return {};
    // Only the text after the last slash or backslash is kept, so "../a/b.txt" becomes "b.txt".
    std::string plain =
        name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
    if (plain == "." || plain == "..") return {};
    return plain;
}

// The name of a content disposition, decoded; empty when it names none.
std::string NameFromDisposition(const std::string& disposition) {
    for (const std::string& rawPiece : SplitAll(disposition, ';')) {
        std::string piece = TrimChars(rawPiece, " \t");
        // rfind at position 0 is a prefix test. The first parameter in either filename form
        // decides the name.
        if (piece.rfind("filename=", 0) == 0) {
            std::string name = piece.substr(9);
            // Quotes are removed only when they are at both ends.
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
                name = name.substr(1, name.size() - 2);
            return PlainFileName(UrlDecode(name));
        }
        if (piece.rfind("filename*=", 0) == 0) {
            // "filename*=UTF-8''a%20b.txt" splits into "UTF-8", "" and "a%20b.txt", and the last
            // field decodes to "a b.txt". Any other charset yields no name.
            std::vector<std::string> fields = SplitAll(piece.substr(10), '\'');
            if (fields.size() >= 2 && EqualsIgnoreCase(fields.front(), "utf-8"))
                return PlainFileName(UrlDecode(fields.back()));
            return {};
        }
    }
    return {};
}

}  // namespace

ResponseHeaderFileNameCallback::ResponseHeaderFileNameCallback(ConfirmFunction confirm,
                                                               const std::string& url,
                                                               const std::wstring& defaultName,
                                                               int32_t timeout, bool skipBody)
    : ResponseHeaderCallback(std::move(confirm), skipBody, timeout),
      m_defaultFileName(defaultName),
      m_url(url) {}

void ResponseHeaderFileNameCallback::WaitForConfirm() {
    std::string contentType;
    // The content type is read first, so GenerateName can append its extension.
    if (GetHeader("content-type", contentType)) {
        std::lock_guard lock(m_nameMutex);
        m_fileExtension = os::FromUtf8(GetFileExtByMime(TrimChars(contentType, " \t")));
    }
    std::string disposition;
    std::wstring proposal;
    // With a disposition present, no extension is appended, and a refused name leaves the proposal
    // empty.
    if (!GetHeader("content-disposition", disposition)) {
        proposal = GenerateName();
    } else {
        proposal = os::FromUtf8(NameFromDisposition(disposition));
    }
    SetDownloadFileName(proposal);
    // The confirm function runs in the base wait and sees the proposal just stored.
    ResponseHeaderCallback::WaitForConfirm();
}

std::wstring ResponseHeaderFileNameCallback::GenerateName() {
    std::lock_guard lock(m_nameMutex);
    std::wstring name = m_defaultFileName;
    // The flag stays true unless a usable URL segment replaces the default.
    m_bDefaultFileName = true;
    if (!m_url.empty()) {
        // The query and fragment are cut off before the last segment is taken.
        std::string path = m_url.substr(0, m_url.find_first_of("?#"));
        size_t schemeEnd = path.find("://");
        size_t pathStart = path.find('/', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
        std::string urlName;
        // The address comes from a downloaded description: its last segment gets the same scrutiny.
        if (pathStart != std::string::npos) urlName = PlainFileName(path.substr(path.rfind('/') + 1));
        if (!urlName.empty() && urlName.size() <= kMaxUrlNameLength) {
            name = os::FromUtf8(urlName);
            m_bDefaultFileName = false;
        }
    }
    if (!m_fileExtension.empty()) {
        std::wstring suffix = L"." + ToLowerWide(m_fileExtension);
        std::wstring lower = ToLowerWide(name);
        // The suffix check ignores case: with extension "pdf", "report.PDF" is kept as it is,
        // while "report" becomes "report.pdf".
        if (lower.size() < suffix.size() ||
            lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0) {
            name += L"." + m_fileExtension;
        }
    }
    return name;
}

void ResponseHeaderFileNameCallback::Finalize(std::shared_ptr<RequestThread> request) {
    if (!request) return;
    std::string path = os::ToUtf8(GetDownloadFileName());
    std::shared_ptr<HttpHead> head = request->GetHeader();
    if (head) head->m_downloadPath = path;
    std::shared_ptr<RequestFile> file = request->GetRequestFile();
    if (!file) return;
    size_t separator = path.find_last_of("/\\");
    // A separator at index 0, as in "/x", leaves no directory to create.
    if (separator != std::string::npos && separator > 0) {
        std::error_code error;
        // The error_code overload reports failure in `error` instead of throwing.
        std::filesystem::create_directories(path.substr(0, separator), error);
    }
    file->SetFileName(path);
    file->Prepare();
}

std::wstring ResponseHeaderFileNameCallback::GetDownloadFileName() {
    std::lock_guard lock(m_nameMutex);
    return m_downloadFileName;
}

void ResponseHeaderFileNameCallback::SetDownloadFileName(std::wstring name) {
    std::lock_guard lock(m_nameMutex);
    m_downloadFileName = std::move(name);
}

std::wstring ResponseHeaderFileNameCallback::GetFileExtension() {
    std::lock_guard lock(m_nameMutex);
    return m_fileExtension;
}

bool ResponseHeaderFileNameCallback::IsDefaultFileName() {
    std::lock_guard lock(m_nameMutex);
    return m_bDefaultFileName;
}
