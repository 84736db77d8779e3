#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "PackageIdentity.h"

// Keeps the verified sections of a download across a restart of the upgrader. The bytes stay in the
// partial file (the HTTP client's temporary download file, never the installer path) and the control
// file beside it names the package and the sections verified so far (DownloadControl). Nothing is taken
// on trust: every kept section is checked against its hashes (MD5, and SHA-256 where the fragment has
// one) again before the download continues after it. Without a control file nothing here touches any file.
//
// Used by one thread at a time (the download is sequential); failures are logged here.
class DownloadResume {
public:
    using KeptBytesFunction = std::function<void(const std::string& bytes)>;

    DownloadResume(std::string controlPath, std::string partialPath);

    // How many leading sections of `identity` the partial file holds, each verified again now; the
    // partial file is cut to exactly their bytes. 0 is a fresh start: then the control file and the
    // partial file are gone, unless there was no control file. Never more than all sections but the
    // last, whose acceptance finishes the download.
    // `kept`, when set, is given the bytes of each kept section in order as they are hashed again.
    int32_t KeptSections(const PackageIdentity& identity, const KeptBytesFunction& kept = {});
    // Records that the first `verified` sections of `identity` are in the partial file; the control file
    // is replaced atomically but not flushed to the disk. False (logged) when it could not be written.
    bool Record(const PackageIdentity& identity, int32_t verified);
    // The download has ended whole: the control file goes.
    void Forget();
    // The download has failed: the control file stays only while its partial file does, since one
    // without the other names nothing a later run could continue.
    void KeepOnlyWithPartial();

    const std::string& ControlPath() const { return m_controlPath; }
    const std::string& PartialPath() const { return m_partialPath; }

private:
    // The leading sections, at most `claimed`, whose bytes in the partial file still match their hashes.
    int32_t MatchingSections(const PackageIdentity& identity, int32_t claimed, const KeptBytesFunction& kept);
    int32_t StartAfresh();

    std::string m_controlPath;
    std::string m_partialPath;
};
