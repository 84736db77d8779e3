/*
 * Decides, when a download starts, how much of a partial file can be kept. KeptSections reads and
 * parses the control file, compares its identity with the wanted package and hashes each claimed
 * section again. It then cuts the partial file to the sections that still match and rewrites the
 * record when fewer are kept. Any refusal goes through StartAfresh, which removes both files.
 * Record, Forget and KeepOnlyWithPartial look after the control file as the download goes on or
 * ends.
 */
#include "DownloadResume.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "Digest.h"
#include "DownloadControl.h"
#include "LogPipe.h"
#include "os/AtomicFile.h"

namespace {

// The whole control file, or nothing when there is none. A file that is not a regular one, or too large
// to be one, is answered empty with the reason in `why`.
std::optional<std::string> ReadControl(const std::string& path, std::string& why) {
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link counts as not a regular file.
    const auto status = std::filesystem::symlink_status(path, error);
    // A missing control file is the one case in which KeptSections answers 0 without removing
    // anything.
    if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
    if (status.type() != std::filesystem::file_type::regular) {
        why = "not a regular file";
        // Empty text with `why` set: KeptSections then skips Parse and logs this reason.
        return std::string();
    }
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > DownloadControl::kMaxBytes) {
        why = error ? "unreadable: " + error.message()
                    : "larger than " + std::to_string(DownloadControl::kMaxBytes) + " bytes";
        return std::string();
    }
    std::ifstream in(path, std::ios::binary);
    // Read to the end rather than to the size seen: a file that grew meanwhile is refused by the parser.
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    // Empty bytes from a stream that read nothing go on to Parse, which refuses them as not JSON.
    if (in.bad()) {
        why = "unreadable";
        return std::string();
    }
    return bytes;
}

// Whether `bytes` are the fragment's: its MD5 and, when it has one, its SHA-256, both taken in one pass.
bool Matches(const std::string& bytes, const FragmentIdentity& fragment) {
    // A fragment without a SHA-256 is checked by MD5 alone.
    const bool withSha256 = !fragment.sha256.empty();
    return nsUtility::DigestsMatch(nsUtility::BufferDigests(bytes.data(), bytes.size(), withSha256),
                                   fragment.hash, fragment.sha256);
}

// Which member tells two identities apart, for the log.
std::string Difference(const PackageIdentity& kept, const PackageIdentity& wanted) {
    // The members are checked in this order and the first difference is reported; "fragments" is
    // the answer when none of them differ.
    if (kept.version != wanted.version) return "version " + kept.version + " against " + wanted.version;
    if (kept.totalSize != wanted.totalSize)
        return "size " + std::to_string(kept.totalSize) + " against " + std::to_string(wanted.totalSize);
    if (kept.hash != wanted.hash) return "package hash";
    if (kept.sha256 != wanted.sha256) return "package sha256";
    if (kept.source != wanted.source) return "source " + kept.source + " against " + wanted.source;
    return "fragments";
}

}  // namespace

DownloadResume::DownloadResume(std::string controlPath, std::string partialPath)
    : m_controlPath(std::move(controlPath)), m_partialPath(std::move(partialPath)) {}

int32_t DownloadResume::KeptSections(const PackageIdentity& identity) {
    std::string why;
    const auto bytes = ReadControl(m_controlPath, why);
    if (!bytes) return 0;
    // Parse runs only when ReadControl gave no reason, so the logged reason is whichever check
    // refused first.
    const auto control = why.empty() ? DownloadControl::Parse(*bytes, why) : std::nullopt;
    if (!control) {
        LogErrorLine("download control file " + m_controlPath + " refused (" + why + "): starting afresh");
        return StartAfresh();
    }
    if (!(control->identity == identity)) {
        LogInfoLine("download control file is for another package (" +
                    Difference(control->identity, identity) + "): starting afresh");
        return StartAfresh();
    }
    const int32_t kept = MatchingSections(identity, control->verifiedSections);
    if (kept == 0) return StartAfresh();
    int64_t keptBytes = 0;
    // Example: fragment sizes 100, 200 and 50 with kept 2 give 300 bytes. Cutting there also drops
    // any partly written section after them.
    for (int32_t i = 0; i < kept; ++i) keptBytes += identity.fragments[static_cast<size_t>(i)].size;
    std::error_code error;
    std::filesystem::resize_file(m_partialPath, static_cast<std::uintmax_t>(keptBytes), error);
    if (error) {
        LogErrorLine("download partial file cannot be cut to its verified sections: " + error.message());
        return StartAfresh();
    }
    // The record now claims no more than what is really kept.
    if (kept != control->verifiedSections) Record(identity, kept);
    LogInfoLine("download continues after section " + std::to_string(kept) + " of " +
                std::to_string(identity.fragments.size()) + ": " + std::to_string(keptBytes) +
                " verified bytes kept");
    return kept;
}

int32_t DownloadResume::MatchingSections(const PackageIdentity& identity, int32_t claimed) {
    std::error_code error;
    // Anything but a regular file gives 0, and the caller then starts afresh.
    if (std::filesystem::symlink_status(m_partialPath, error).type() != std::filesystem::file_type::regular) {
        LogErrorLine("download partial file is missing: starting afresh");
        return 0;
    }
    std::ifstream in(m_partialPath, std::ios::binary);
    std::string buffer;
    for (int32_t i = 0; i < claimed; ++i) {
        const FragmentIdentity& fragment = identity.fragments[static_cast<size_t>(i)];
        // Sections are read one after another, so section i starts where the sizes of sections 0
        // to i-1 end.
        buffer.resize(static_cast<size_t>(fragment.size));
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // A file shorter than the record claims gives a short read, which counts as a mismatch.
        const bool whole = in.gcount() == static_cast<std::streamsize>(buffer.size());
        if (!whole || !Matches(buffer, fragment)) {
            LogErrorLine("kept download section " + std::to_string(i) + " (fragment " +
                         std::to_string(fragment.index) + ") no longer matches its hash: fetching it again");
            // i is also the number of leading sections that matched.
            return i;
        }
    }
    return claimed;
}

int32_t DownloadResume::StartAfresh() {
    // Errors are ignored, since a file that is already gone is the wanted result.
    std::error_code ignored;
    std::filesystem::remove(m_partialPath, ignored);
    std::filesystem::remove(m_controlPath, ignored);
    return 0;
}

bool DownloadResume::Record(const PackageIdentity& identity, int32_t verified) {
    const std::string text = DownloadControl{identity, verified}.Serialize();
    if (os::AtomicFile::Replace(m_controlPath, text)) return true;
    LogErrorLine("download control file " + m_controlPath + " not written: a restart will start afresh");
    return false;
}

void DownloadResume::Forget() {
    std::error_code ignored;
    std::filesystem::remove(m_controlPath, ignored);
}

void DownloadResume::KeepOnlyWithPartial() {
    std::error_code error;
    // The control file goes only when the partial file is known to be absent; an error from exists
    // keeps it.
    if (!std::filesystem::exists(m_partialPath, error) && !error) Forget();
}
