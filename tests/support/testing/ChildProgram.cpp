/*
 * Starts and runs the child programs of the tests. Environment copies this process's environ,
 * drops each variable named in the overrides, then appends the overrides. Start wraps the program
 * in /bin/sh, which redirects and then execs it. Run starts through Start with a fresh output
 * file, waits, returns the output only on exit code 0, and always deletes that file.
 */
#include "testing/ChildProgram.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

extern char** environ;

namespace testsupport {

std::vector<std::string> ChildProgram::Environment(const Overrides& overrides) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // The name is the text before the first '='; an entry without '=' is taken whole as its
        // name.
        const std::string name = text.substr(0, text.find('='));
        if (!overrides.count(name)) result.push_back(text);
    }
    // Overrides go last, so each overridden name appears once, with its new value, in the map's
    // name order.
    for (const auto& [name, value] : overrides) result.push_back(name + "=" + value);
    return result;
}

os::Process ChildProgram::Start(const std::string& program, const std::vector<std::string>& args,
                                const Overrides& overrides, const std::filesystem::path& output) {
    // The shell only redirects and then becomes the program, so the process is the program itself.
    std::vector<std::string> shellArgs = {"-c", "out=$1; shift; exec \"$@\" >>\"$out\" 2>&1", "sh",
                                          output.string(), program};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    os::SpawnOptions options;
    options.environment = Environment(overrides);
    return os::Process::Spawn("/bin/sh", shellArgs, options);
}

std::optional<std::string> ChildProgram::Run(const std::string& program, const std::vector<std::string>& args,
                                             const Overrides& overrides, std::chrono::milliseconds timeout) {
    static std::atomic<int> counter{0};
    // The pid and the atomic counter keep output files apart between threads and between test
    // processes.
    const auto output = std::filesystem::temp_directory_path() / ("kestrel-run-" + std::to_string(getpid()) +
                                                                  "-" + std::to_string(counter++) + ".out");
    std::optional<std::string> result;
    {
        os::Process process = Start(program, args, overrides, output);
        if (process.IsValid()) {
            // On timeout the child is ended and reaped and the result stays empty.
            if (!process.Wait(static_cast<int>(timeout.count()))) {
                process.Terminate();
                process.Wait(-1);
            } else if (process.ExitCode() == 0) {
                result = ReadFile(output);
            }
        }
    }
    // The output file is removed whatever happened; the error code keeps a missing file from
    // throwing.
    std::error_code ec;
    std::filesystem::remove(output, ec);
    return result;
}

std::string ChildProgram::ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A missing or unreadable file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testsupport
