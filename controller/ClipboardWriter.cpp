#include "ClipboardWriter.h"

#include <Poco/Environment.h>
#include <Poco/Path.h>
#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/Thread.h>

#include <vector>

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
        {
            Poco::PipeOutputStream stream(input);
            stream.write(utf8Text.data(), static_cast<std::streamsize>(utf8Text.size()));
            stream.close();
        }
        output.close();
        for (int slice = 0; slice < kWaitSlices; ++slice) {
            int code = handle.tryWait();
            if (code != -1) {
                return code == 0;
            }
            Poco::Thread::sleep(kSliceMs);
        }
        Poco::Process::kill(handle);
        handle.wait();
        return false;
    } catch (...) {
        return false;
    }
}
