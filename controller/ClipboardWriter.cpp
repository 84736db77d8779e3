#include "ClipboardWriter.h"

#include <Poco/Environment.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/Thread.h>

#include <vector>

#include "os/SigpipeBlock.h"

namespace {

constexpr int kWaitSlices = 100;
constexpr long kSliceMs = 50;

struct ClipboardProgram {
    std::string path;
    std::vector<std::string> args;
};

bool FindProgram(const std::string& name, std::string& path) {
    if (!Poco::Environment::has("PATH")) {
        return false;
    }
    Poco::Path found;
    if (!Poco::Path::find(Poco::Environment::get("PATH"), name, found)) {
        return false;
    }
    path = found.toString();
    return true;
}

bool HasDisplay(const std::string& variable) { return !Poco::Environment::get(variable, "").empty(); }

bool PickProgram(ClipboardProgram& program) {
    if (HasDisplay("WAYLAND_DISPLAY") && FindProgram("wl-copy", program.path)) {
        program.args = {};
        return true;
    }
    if (HasDisplay("DISPLAY") && FindProgram("xclip", program.path)) {
        program.args = {"-selection", "clipboard", "-i"};
        return true;
    }
    return false;
}

// False when the program did not take the whole text (it ended without reading, or the pipe failed).
bool WriteAll(Poco::Pipe& input, const std::string& utf8Text) {
    // A program that ends without reading (xclip that cannot reach its display) must not take the
    // host down with SIGPIPE: the write fails with EPIPE instead.
    os::SigpipeBlock sigpipeBlock;
    try {
        Poco::PipeOutputStream stream(input);
        stream.write(utf8Text.data(), static_cast<std::streamsize>(utf8Text.size()));
        stream.flush();
        const bool written = stream.good();
        stream.close();
        return written;
    } catch (...) {
        input.close();
        return false;
    }
}

// The program's exit code, or -1 when it had to be killed after the wait ran out.
int WaitForProgram(Poco::ProcessHandle& handle) {
    for (int slice = 0; slice < kWaitSlices; ++slice) {
        const int code = handle.tryWait();
        if (code != -1) {
            return code;
        }
        Poco::Thread::sleep(kSliceMs);
    }
    Poco::Process::kill(handle);
    handle.wait();
    return -1;
}

}  // namespace

bool ClipboardWriter::Write(const std::string& utf8Text) {
    try {
        ClipboardProgram program;
        if (!PickProgram(program)) {
            return false;
        }
        // The program keeps serving the selection in a background copy of itself; it gets pipes we
        // close rather than our own output, so nothing waiting on our output waits on it.
        Poco::Pipe input;
        Poco::Pipe output;
        Poco::ProcessHandle handle =
            Poco::Process::launch(program.path, program.args, &input, &output, &output);
        const bool written = WriteAll(input, utf8Text);
        output.close();
        // Waited for even when the text did not get through: the program is our child.
        const int code = WaitForProgram(handle);
        return written && code == 0;
    } catch (...) {
        return false;
    }
}
