/*
 * Takes the helper's pipe messages and acts only on the startup record. A record that does not
 * parse queues an InvalidStartupInfo reply on the job worker; a parsed record queues OnStartupInfo
 * there. Exceptions from parsing or queuing are logged and go no further.
 */
#include "ToolNamedPipeListener.h"

#include <json/value.h>

#include <exception>
#include <string>

#include "Asynchronous.h"
#include "CSingleton.h"
#include "NamedPipeCommandType.h"
#include "SkeinParser.h"
#include "ToolManager.h"
#include "ToolNamedPipeSender.h"
#include "os/DebugSink.h"

ToolNamedPipeListener::ToolNamedPipeListener(ToolManager& manager) : m_manager(manager) {}

ToolNamedPipeListener::~ToolNamedPipeListener() { StopListenOnNamedPipe(); }

void ToolNamedPipeListener::HandleNamedPipeMessage(uint32_t type, const char* data) {
    if (type != StartupInfo) {
        return;
    }
    try {
        Json::Value record = SkeinParser::ParseNamedPipeDataToJson(data);
        if (record.isNull()) {
            using SendType = int (ToolNamedPipeSender::*)(NamedPipeCommandType);
            Asynchronous::Execute(CSingleton<ToolNamedPipeSender>::Instance(),
                                  static_cast<SendType>(&ToolNamedPipeSender::Send), InvalidStartupInfo);
            return;
        }
        Asynchronous::Execute(&m_manager, &ToolManager::OnStartupInfo, std::move(record));
    } catch (const std::exception& e) {
        os::DebugOutput(std::string("[ToolNamedPipeListener] - cannot queue the startup record: ") +
                        e.what());
    } catch (...) {
        os::DebugOutput("[ToolNamedPipeListener] - cannot queue the startup record");
    }
}
