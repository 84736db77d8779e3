#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "os/Process.h"

namespace testsupport {

// Starting the programs a test drives: each child gets this process's environment with
// some variables replaced, and its standard output and error go to a file the test reads.
class ChildProgram {
public:
    using Overrides = std::map<std::string, std::string>;

    // The environment of this process with `overrides` applied.
    static std::vector<std::string> Environment(const Overrides& overrides);

    // Starts `program` with `args`; its output (standard output and error) is written to `output`.
    static os::Process Start(const std::string& program, const std::vector<std::string>& args,
                             const Overrides& overrides, const std::filesystem::path& output);

    // Runs `program` to its end (killed after `timeout`) and returns its output; nothing when it did
    // not start, did not end in time, or exited with another code than 0.
    static std::optional<std::string> Run(const std::string& program, const std::vector<std::string>& args,
                                          const Overrides& overrides, std::chrono::milliseconds timeout);

    static std::string ReadFile(const std::filesystem::path& file);
};

}  // namespace testsupport
