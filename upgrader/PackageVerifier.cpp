#include "PackageVerifier.h"

#include <json/reader.h>
#include <json/value.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include "CCodeSignInfo.h"
#include "Md5.h"
#include "VersionCompare.h"
#include "os/Utf8.h"
#include "os/VersionReader.h"

namespace {

constexpr int kErrorLevel = 3;

// The names of an accepted-publisher text in order, up to the first empty one.
std::vector<std::string> PublisherNames(const std::string& text) {
    std::vector<std::string> names;
    size_t begin = 0;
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

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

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
    std::future<std::string> digest;
    if (!m_expected.hash.empty()) {
        digest = std::async(std::launch::async, [path] {
            std::string md5 = nsUtility::FileMd5(path);
            OPENSSL_thread_stop();
            return md5;
        });
    }
    return CheckVersion(path) && CheckSignature(path) && CheckHash(std::move(digest));
}

bool PackageVerifier::CheckSize(const std::string& path) const {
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
    const std::string packageVersion = versions ? os::VersionReader::ToString(versions->file) : std::string();
    const auto installed = m_registry.ReadString(os::RegistryHive::CurrentUser, L"Nimbal", L"Version");
    const std::string installedVersion = installed ? os::ToUtf8(*installed) : std::string();
    if (ComparePartwise(installedVersion, packageVersion) >= 0) {
        m_log(kErrorLevel, "check setupPackage version fail! curVersion:" + installedVersion +
                               " setupPackageVersion:" + packageVersion);
        return false;
    }
    return true;
}

bool PackageVerifier::CheckSignature(const std::string& path) const {
    const auto accepted = EffectivePublishers(m_expected.verification, m_trust.acceptedPublishers);
    if (!accepted) {
        return true;
    }
    nsUtility::CCodeSignInfo signInfo(m_trust.caFile);
    if (signInfo.CheckPublisher(path, *accepted, kSignAttempts) != nsUtility::CCodeSignInfo::kValid) {
        m_log(kErrorLevel, "check installation sign fail");
        return false;
    }
    return true;
}

bool PackageVerifier::CheckHash(std::future<std::string> digest) const {
    if (m_expected.hash.empty()) {
        return true;
    }
    const std::string actual = digest.get();
    if (!actual.empty() && EqualsIgnoringCase(actual, m_expected.hash)) {
        return true;
    }
    m_log(kErrorLevel,
          " check installation hash fail,failed hash is " + actual + "::: actual hash is " + m_expected.hash);
    return false;
}

PackageTrust PackageVerifier::InstalledTrust(const std::string& file) {
    PackageTrust trust;
    std::ifstream in(file, std::ios::binary);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!in || !Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) {
        return trust;
    }
    if (root["acceptedPublishers"].isString()) {
        trust.acceptedPublishers = root["acceptedPublishers"].asString();
    }
    const auto besideFile = [&](const char* key) -> std::string {
        if (!root[key].isString() || root[key].asString().empty()) return {};
        const std::filesystem::path ca(root[key].asString());
        return ca.is_absolute() ? ca.string() : (std::filesystem::path(file).parent_path() / ca).string();
    };
    trust.caFile = besideFile("caFile");
    trust.tlsCaFile = besideFile("tlsCaFile");
    return trust;
}

std::optional<std::string> PackageVerifier::EffectivePublishers(const std::string& described,
                                                                const std::string& installed) {
    if (installed.empty()) {
        return described.empty() ? std::nullopt : std::optional<std::string>(described);
    }
    if (described.empty() || described == "ALL_PUBLISHER") {
        return installed;
    }
    const std::vector<std::string> allowed = PublisherNames(installed);
    const std::set<std::string> allowedSet(allowed.begin(), allowed.end());
    std::string narrowed;
    for (const std::string& name : PublisherNames(described)) {
        if (allowedSet.count(name) != 0) {
            narrowed += (narrowed.empty() ? "" : ";") + name;
        }
    }
    return narrowed;  // empty: the description names no publisher this installation accepts
}
