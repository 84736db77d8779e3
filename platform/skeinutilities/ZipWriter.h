#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "os/FolderTree.h"
#include "os/OutputFile.h"

// Writes one zip archive of folder entries, compressing on every core: each file is cut into blocks
// that worker threads deflate independently (raw deflate at level 6, each block primed with the 32 KiB
// before it, so the joined blocks are one ordinary deflate stream), while the calling thread writes
// the blocks in order. Memory stays bounded by a small window of blocks in flight.
//
// A file that cannot be opened, or that shrinks or fails to read while it is packed, is left out of
// the archive and named in the debug output; the rest is packed. Archives beyond 4 GiB or 65535
// entries use the zip64 end records and offsets; a single file must stay below 4 GiB (a larger one is
// left out and named).
//
// Borrows the tree and the output file for the call; Write starts its threads and joins them before it
// returns, also when it is cancelled. One Write at a time per object.
class ZipWriter {
public:
    ZipWriter(const os::FolderTree& tree, os::OutputFile& out);

    // Packs `entries` in their order. The number of files packed (folders not counted), or empty when
    // the archive could not be written (logged) or `isCancelled` answered true; it is asked before
    // each block is handed out and before each is written. The relative paths of the files left out
    // are added to `leftOut` when it is given.
    std::optional<size_t> Write(const std::vector<os::FolderEntry>& entries,
                                const std::function<bool()>& isCancelled = {},
                                std::vector<std::string>* leftOut = nullptr);

private:
    const os::FolderTree& m_tree;  // not owned; outlives the call
    os::OutputFile& m_out;         // not owned; outlives the call
};
