#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SkeinExport.h"

// Packs a folder into one zip file and maps the result for upload.
//
// Layout: every regular file below the source folder becomes one deflated entry (level 6) named by
// its path relative to that folder ('/' separated); empty folders are kept as folder entries. The
// entries are compressed on every core and written in folder order.
//
// What is read: the source folder itself may be reached through a link, but nothing below it is
// read through one: a symbolic link (to a file or a folder, inside or outside the source, dangling
// or not) is never followed, so a link to a secret elsewhere never reaches the zip, and whatever a
// link inside points at is packed once under its own name. A file that vanishes, shrinks or cannot
// be read while the folder is packed, and a subfolder that cannot be opened, are left out and named
// in the debug output; the rest is packed. A folder with no file to pack (empty, or nothing
// readable) is a failure.
//
// The zip is created owner-only (0600), written to "<name>.zip.part" and renamed to "<name>.zip"
// only when complete, so a failed Run leaves no partial file and IsValid() false.
//
// Owns the zip file's mapping (released by the destructor or Delete); the zip file itself stays
// until Delete. One thread at a time.
class SKEIN_API ZipHelper {
public:
    ZipHelper();
    ~ZipHelper();
    ZipHelper(const ZipHelper&) = delete;
    ZipHelper& operator=(const ZipHelper&) = delete;

    // Asked on the Run thread before each block is read and written; true ends the packing at once.
    using CancelCheck = std::function<bool()>;

    // Packs `sourceDir` into `targetDir`/`name`.zip (creating `targetDir`), replacing a file of that
    // name. True on success (then IsValid()). A packing that `isCancelled` ends stops its compression
    // threads, removes the partial zip and returns false.
    bool Run(const std::wstring& sourceDir, const std::wstring& name, const std::wstring& targetDir,
             const CancelCheck& isCancelled = {});

    bool IsValid() const;
    std::wstring GetFileName() const;  // "<name>.zip"
    std::wstring GetZipPath() const;   // full path of the zip
    // When the zip was completed, in milliseconds since 1970-01-01 UTC; -1 while not valid.
    int64_t GetCreatedAt() const;
    // Size of the zip in bytes; -1 while not valid.
    int64_t GetSize() const;
    // The whole zip mapped read-only (GetSize() bytes), mapped on the first call and valid until
    // Delete or destruction; nullptr when not valid or when the file cannot be mapped.
    const char* GetMapView();
    // What the last Run left out of the zip, as paths relative to the source folder: links and what the
    // listing could not read (a folder left out whole ends in '/'), then the files that vanished,
    // changed or could not be read while packed, or were too large for an entry.
    std::vector<std::wstring> GetLeftOut() const;
    // Unmaps and removes the zip file; IsValid() is false afterwards. True when the file is gone.
    bool Delete();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
