#pragma once

#include <string>

#include "Digest.h"

struct Section;

// How a section request ended without being written.
enum class SectionFailure {
    kCancelled,    // the request was cancelled: the download is over, nothing is to be reported
    kRetrying,     // the section is back at the front of the queue, within the retry budget
    kBudgetSpent,  // the retry budget is spent: the download has failed; its verified sections are kept
};

// What a SectionedDownload tells its owner, which logs, reports progress and decides what comes next (the
// next section, the next source, the checks of a whole package). Called on HTTP workers, one call at a
// time, never under a lock of the download.
class ISectionEvents {
public:
    virtual ~ISectionEvents() = default;

    // The section's bytes do not match its fragment; they are not written and the request fails.
    virtual void OnSectionRefused(const Section& section, const std::string& bytes,
                                  const nsUtility::Digests& digests) = 0;
    // The section is written and recorded; `complete` when it was the last the package lacked.
    virtual void OnSectionWritten(const Section& section, bool complete) = 0;
    virtual void OnSectionFailed(const Section& section, SectionFailure failure, int status,
                                 const std::string& text) = 0;
};
