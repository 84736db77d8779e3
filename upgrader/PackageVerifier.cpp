/*
 * Checks a downloaded package against what its description expects and what the installed trust
 * file allows. VerifyPackage tests the size first, then starts the whole-file digests on their own
 * thread while it checks the file version against the installed one and then the publisher
 * signature, and compares the digests last. VerifyPackDigests checks an upgrader pack by size and
 * digests alone. InstalledTrust reads the trust file and the root, TLS root and key files it
 * names, keeping the first reason for refusal. The other members are static helpers or work only
 * on the expectations, trust and registry held.
 */
#include "PackageVerifier.h"

#include <json/reader.h>
#include <json/value.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include "CCodeSignInfo.h"
#include "DescriptionSignature.h"
#include "Digest.h"
#include "VersionCompare.h"
#include "os/TrustedFile.h"
#include "os/Utf8.h"
#include "os/VersionReader.h"

namespace {

constexpr int kErrorLevel = 3;
constexpr int kInfoLevel = 5;
constexpr int kDebugLevel = 7;
// A bundle of roots; the system's whole store is a few hundred KiB.
constexpr size_t kMaxCaFileBytes = 4 * 1024 * 1024;

// The names of an accepted-publisher text in order, up to the first empty one.
std::vector<std::string> PublisherNames(const std::string& text) {
    std::vector<std::string> names;
    size_t begin = 0;
    // begin can reach text.size() after a trailing ';'; there end equals begin and the loop stops.
    // For example, "A;B;" gives A and B, "A;;B" gives A only, and an empty text gives no names.
    while (begin <= text.size()) {
        const size_t end = std::min(text.find(';', begin), text.size());
        if (end == begin) {
            break;
        }
        names.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return names;
}

// snprintf cuts the text at 255 characters.
std::string Printf(const char* format, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

}  // namespace

PackageVerifier::PackageVerifier(PackageExpectations expected, PackageTrust trust,
                                 const os::Registry& registry, LogLineFn log, std::ostream& out)
    : m_expected(std::move(expected)),
      m_trust(std::move(trust)),
      m_registry(registry),
      m_log(std::move(log)),
      m_out(out) {}

bool PackageVerifier::VerifyPackage(const std::string& path) const {
    if (!CheckSize(path)) {
        return false;
    }
    // The whole-file digest reads the file as it lies on disk, like every other check; it runs beside
    // the version and signature checks (which read the file too) and is compared last, in its turn.
    std::future<nsUtility::Digests> digest;
    // When the description names neither hash, no digest is taken, and the empty future makes
    // CheckHash pass.
    if (!m_expected.hash.empty() || !m_expected.sha256.empty()) {
        const bool withSha256 = !m_expected.sha256.empty();
        digest = std::async(std::launch::async, [path, withSha256] {
            nsUtility::Digests digests = nsUtility::FileDigests(path, withSha256);
            // OPENSSL_thread_stop frees the per-thread state OpenSSL kept for this task's thread
            // before the thread ends.
            OPENSSL_thread_stop();
            return digests;
        });
    }
    // If an earlier check fails, the future from std::async still waits for the digest task in its
    // destructor before this returns.
    return CheckVersion(path) && CheckSignature(path) && CheckHash(std::move(digest));
}

bool PackageVerifier::VerifyPackDigests(const std::string& path) const {
    // A pack must name an MD5 of 32 hex digits. Unlike in VerifyPackage, where either hash is
    // enough, a SHA-256 alone does not do here.
    if (!nsUtility::IsMd5Text(m_expected.hash)) {
        m_log(kErrorLevel,
              "check updater pack fail: the signed description names no MD5 \"hash\" of the pack");
        return false;
    }
    if (!CheckSize(path)) {
        m_log(kErrorLevel, "check updater pack fail: its size is not the described size");
        return false;
    }
    const bool withSha256 = !m_expected.sha256.empty();
    std::promise<nsUtility::Digests> digests;
    // The digests are taken on this thread. The promise only wraps the result in the future that
    // CheckHash takes.
    digests.set_value(nsUtility::FileDigests(path, withSha256));
    return CheckHash(digests.get_future());
}

bool PackageVerifier::CheckSize(const std::string& path) const {
    // The file is opened only to learn whether it can be read; the size itself comes from
    // file_size.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        m_out << Printf("CreateFile Failed errCode::%d", errno) << '\n';
        return false;
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        m_out << Printf("GetFileSizeEx Failed errCode::%d", error.value()) << '\n';
        return false;
    }
    if (static_cast<int64_t>(size) != m_expected.totalSize) {
        m_out << Printf("downloadSizeError download size is %lld, actual size is %lld",
                        static_cast<long long>(size), static_cast<long long>(m_expected.totalSize))
              << '\n';
        return false;
    }
    return true;
}

bool PackageVerifier::CheckVersion(const std::string& path) const {
    const auto versions = os::VersionReader::Read(path);
    // A file without version data reads as empty text.
    const std::string packageVersion = versions ? os::VersionReader::ToString(versions->file) : std::string();
    const auto installed = m_registry.ReadString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version");
    const std::string installedVersion = installed ? os::ToUtf8(*installed) : std::string();
    // The package must be strictly newer than the installed version; an equal version fails too.
    if (ComparePartwise(installedVersion, packageVersion) >= 0) {
        m_log(kErrorLevel, "check setupPackage version fail! curVersion:" + installedVersion +
                               " setupPackageVersion:" + packageVersion);
        return false;
    }
    return true;
}

bool PackageVerifier::CheckSignature(const std::string& path) const {
    // A refused trust file fails every signature check, even when no publisher rule would apply.
    if (!m_trust.refusal.empty()) {
        m_log(kErrorLevel, "installed publisher list refused: " + m_trust.refusal);
        m_log(kErrorLevel, "check installation sign fail");
        return false;
    }
    const PublisherChoice choice = EffectivePublishers(m_expected.verification, m_trust.acceptedPublishers);
    // When there is no rule to apply, the signature is not checked at all.
    if (choice.rule == PublisherRule::kNone) {
        return true;
    }
    // Without an installed list the check runs as it always has, and says nothing more.
    if (choice.rule == PublisherRule::kPinned) {
        m_log(kInfoLevel, "publisher check by the pinned list: " + choice.accepted);
    } else if (choice.rule == PublisherRule::kNarrowed) {
        m_log(kInfoLevel,
              "publisher check by the description's list narrowed to the pinned list: " + choice.accepted);
    }
    // caFile is empty when the trust file names no root file or the one it names could not be
    // read.
    nsUtility::CCodeSignInfo signInfo(m_trust.caFile);
    if (signInfo.CheckPublisher(path, choice.accepted, kSignAttempts) != nsUtility::CCodeSignInfo::kValid) {
        if (!signInfo.TrustRefusal().empty()) {
            m_log(kDebugLevel, "signature not trusted: " + signInfo.TrustRefusal());
        }
        m_log(kErrorLevel, "check installation sign fail");
        return false;
    }
    return true;
}

bool PackageVerifier::CheckHash(std::future<nsUtility::Digests> digest) const {
    if (!digest.valid()) {
        return true;
    }
    // get blocks until the digest task has finished.
    const nsUtility::Digests actual = digest.get();
    // An empty computed MD5 means the file could not be hashed, and that fails. The comparison
    // ignores case, so upper-case hex in the description still matches.
    if (!m_expected.hash.empty() &&
        (actual.md5.empty() || !nsUtility::EqualsIgnoringCase(actual.md5, m_expected.hash))) {
        m_log(kErrorLevel, " check installation hash fail,failed hash is " + actual.md5 +
                               "::: actual hash is " + m_expected.hash);
        return false;
    }
    // A described SHA-256 that is not well-formed fails outright rather than being treated as
    // absent.
    if (!m_expected.sha256.empty() && (!nsUtility::IsSha256Text(m_expected.sha256) || actual.sha256.empty() ||
                                       !nsUtility::EqualsIgnoringCase(actual.sha256, m_expected.sha256))) {
        m_log(kErrorLevel, "check installation sha256 fail, file sha256 is " + actual.sha256 +
                               ", described sha256 is " + m_expected.sha256);
        return false;
    }
    return true;
}

PackageTrust PackageVerifier::InstalledTrust(const std::string& file) {
    PackageTrust trust;
    const os::TrustedFile::Result read = os::TrustedFile::Read(file);
    // With no trust file, every field stays empty, so the description's own publisher list stays
    // in force.
    if (read.status == os::TrustedFile::Status::kMissing) {
        return trust;
    }
    if (read.status == os::TrustedFile::Status::kRefused) {
        trust.refusal = read.reason;
        return trust;
    }
    Json::Value root;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    bool parsed = false;
    try {
        // The root must be an object; a document that parses as an array or a number is refused
        // below.
        parsed = reader->parse(read.text.data(), read.text.data() + read.text.size(), &root, &errors) &&
                 root.isObject();
    } catch (const std::exception&) {
        // jsoncpp throws on nesting beyond its limit: a file that does not parse.
    }
    // Each key may be absent (null) or text. Any other type refuses the whole file.
    auto textOrAbsent = [&root](const char* key) { return root[key].isNull() || root[key].isString(); };
    if (!parsed || !textOrAbsent("acceptedPublishers") || !textOrAbsent("caFile") ||
        !textOrAbsent("tlsCaFile") || !textOrAbsent("descriptionKey")) {
        trust.refusal = file +
                        ": does not parse as {\"acceptedPublishers\": text, \"caFile\": text, \"tlsCaFile\": "
                        "text, \"descriptionKey\": text}";
        return trust;
    }
    // asString on an absent key gives empty text, which means there is no pinned list.
    trust.acceptedPublishers = root["acceptedPublishers"].asString();
    const auto besideFile = [&](const char* key) -> std::string {
        if (!root[key].isString() || root[key].asString().empty()) return {};
        const std::filesystem::path ca(root[key].asString());
        // A relative name resolves against the trust file's folder. For example, "roots.pem" named
        // in "C:/x/trust.json" becomes "C:/x/roots.pem".
        return ca.is_absolute() ? ca.string() : (std::filesystem::path(file).parent_path() / ca).string();
    };
    trust.caFile = besideFile("caFile");
    trust.tlsCaFile = besideFile("tlsCaFile");
    const std::string keyFile = besideFile("descriptionKey");
    // This is recorded from the name alone, so a key that is named but unreadable or invalid still
    // counts as named.
    trust.descriptionKeyNamed = !keyFile.empty();
    // A root or key that others may swap would hand them what the trust file itself guards.
    if (!trust.caFile.empty() && !ReadNamedFile(trust, "caFile", trust.caFile, kMaxCaFileBytes)) {
        // A root file that cannot be read is dropped. ReadNamedFile has set a refusal if none was
        // set before, and any refusal fails the signature check.
        trust.caFile.clear();
    }
    if (!trust.tlsCaFile.empty() && !ReadNamedFile(trust, "tlsCaFile", trust.tlsCaFile, kMaxCaFileBytes)) {
        trust.tlsCaFile.clear();
    }
    if (trust.descriptionKeyNamed) {
        if (auto key = ReadNamedFile(trust, "descriptionKey", keyFile, 64 * 1024)) {
            if (DescriptionSignature::IsEd25519PublicKey(*key)) {
                trust.descriptionKey = std::move(*key);
            } else if (trust.refusal.empty()) {
                trust.refusal = "descriptionKey " + keyFile + ": not an Ed25519 public key in PEM form";
            }
        }
    }
    return trust;
}

std::optional<std::string> PackageVerifier::ReadNamedFile(PackageTrust& trust, const char* key,
                                                          const std::string& path, size_t maxBytes) {
    const os::TrustedFile::Result read = os::TrustedFile::Read(path, maxBytes);
    if (read.status == os::TrustedFile::Status::kRead) return read.text;
    if (trust.refusal.empty()) {
        // The file rule's reason names the file already.
        trust.refusal = std::string(key) + " " +
                        (read.status == os::TrustedFile::Status::kMissing ? path + ": missing" : read.reason);
    }
    return std::nullopt;
}

PublisherChoice PackageVerifier::EffectivePublishers(const std::string& described,
                                                     const std::string& installed) {
    // Without an installed list, the description's list applies as it stands, or there is no list
    // at all.
    if (installed.empty()) {
        if (described.empty()) return {};
        return {PublisherRule::kDescription, described};
    }
    // With no described list, or "ALL_PUBLISHER", the installed list applies alone, so the
    // description cannot widen it.
    if (described.empty() || described == "ALL_PUBLISHER") {
        return {PublisherRule::kPinned, installed};
    }
    // Example: installed "A;B" with described "B;C" narrows to "B". Described "C" alone shares no
    // name, so the installed list is used instead.
    const std::vector<std::string> allowed = PublisherNames(installed);
    const std::set<std::string> allowedSet(allowed.begin(), allowed.end());
    std::string narrowed;
    for (const std::string& name : PublisherNames(described)) {
        if (allowedSet.count(name) != 0) {
            narrowed += (narrowed.empty() ? "" : ";") + name;
        }
    }
    if (narrowed.empty()) {
        return {PublisherRule::kPinned, installed};  // only names this installation does not accept
    }
    return {PublisherRule::kNarrowed, narrowed};
}
