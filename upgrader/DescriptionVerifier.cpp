/*
 * Applies an installed description key to update descriptions. It fetches and checks each
 * description's detached signature, refuses a signed version lower than the highest one accepted
 * before, and records newly accepted versions in a file in the work folder. A default-built
 * verifier has m_required false, and every check then passes without touching files or the
 * network. The record is read through os::TrustedFile and rewritten whole with os::AtomicFile, so
 * CheckVersion and RecordVersion read the same text.
 */
#include "DescriptionVerifier.h"

#include <algorithm>

#include "DescriptionSignature.h"
#include "LogPipe.h"
#include "VersionCompare.h"
#include "os/AtomicFile.h"
#include "os/Paths.h"
#include "os/TrustedFile.h"

namespace {

// A version as the description states it: printable, one line.
bool IsVersionText(const std::string& text) {
    // Control characters and DEL are refused, so a version fits on one line of the record file and
    // of the log.
    return !text.empty() && text.size() <= 64 && std::none_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

}  // namespace

// Any construction that takes a key makes checks required, even with an empty PEM or a refusal; a
// refusal then rejects every description.
DescriptionVerifier::DescriptionVerifier(std::string keyPem, std::string keyRefusal, std::string workFolder)
    : m_required(true),
      m_keyPem(std::move(keyPem)),
      m_keyRefusal(std::move(keyRefusal)),
      m_workFolder(std::move(workFolder)) {}

std::string DescriptionVerifier::SignatureUrl(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t pathStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(url.find('?', pathStart), url.find('#', pathStart));
    if (end == std::string::npos) return url + ".sig";
    return url.substr(0, end) + ".sig" + url.substr(end);
}

std::string DescriptionVerifier::CheckSignature(const std::string& url, const std::string& body,
                                                const FetchFn& fetch) const {
    if (!m_required) return {};
    // A refused key ends the check before anything is fetched.
    if (!m_keyRefusal.empty()) return "the installed description key is refused: " + m_keyRefusal;
    const std::string signatureUrl = SignatureUrl(url);
    const std::optional<std::string> signature = fetch(signatureUrl);
    if (!signature) return "no signature could be fetched from " + signatureUrl;
    return DescriptionSignature::Check(body, *signature, m_keyPem, m_clock());
}

std::optional<std::string> DescriptionVerifier::KeptVersion(std::string& why) const {
    const os::TrustedFile::Result kept = os::TrustedFile::Read(VersionFile(), 1024);
    // A missing record means nothing was accepted yet, so any usable version passes.
    if (kept.status == os::TrustedFile::Status::kMissing) return std::string();
    if (kept.status == os::TrustedFile::Status::kRefused) {
        why = "the kept description version cannot be trusted: " + kept.reason;
        return std::nullopt;
    }
    std::string version = kept.text;
    // Strips the single newline that RecordVersion appends.
    if (!version.empty() && version.back() == '\n') version.pop_back();
    if (!IsVersionText(version)) {
        why = "the kept description version " + VersionFile() + " is damaged";
        return std::nullopt;
    }
    return version;
}

std::string DescriptionVerifier::CheckVersion(const std::string& version) const {
    if (!m_required) return {};
    if (!IsVersionText(version)) return "the signed description states no usable version";
    std::string why;
    const std::optional<std::string> kept = KeptVersion(why);
    if (!kept) return why;
    // An equal version passes, so the same description can be accepted again.
    if (!kept->empty() && ComparePartwise(version, *kept) < 0) {
        return "the signed description offers version " + version + ", lower than " + *kept +
               " accepted before";
    }
    return {};
}

bool DescriptionVerifier::RecordVersion(const std::string& version) const {
    if (!m_required) return true;
    std::string why;
    const std::optional<std::string> kept = KeptVersion(why);
    // Only a strictly higher version is written. When the record cannot be read or trusted, kept
    // is nullopt and the record is replaced.
    if (kept && !kept->empty() && ComparePartwise(version, *kept) <= 0) return true;
    if (!os::Paths::EnsurePrivateFolder(m_workFolder) ||
        !os::AtomicFile::Replace(VersionFile(), version + "\n")) {
        LogErrorLine("cannot keep the accepted description version in " + VersionFile());
        return false;
    }
    return true;
}
