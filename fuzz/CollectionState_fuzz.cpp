// The per-user collection state file as the tool loads it. What loads must save and load again to the
// same state: the tool relies on that across runs to know a request it already asked about.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CollectionState.h"
#include "CommandBase.h"
#include "FuzzSupport.h"
#include "StringConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::wstring directory = StringToWString(fuzz::Scratch().Path().string());
    fuzz::WriteInput(fuzz::Scratch() / "123.json", data, size);

    CollectionState state;
    state.SetDirectory(directory);
    state.SetFileName(L"123.json");
    fuzz::Check(state.Load() == 0, "a readable state file loads");
    const auto command = state.GetCommand();
    if (!command || command->GetTicketId().empty()) {
        return 0;
    }
    fuzz::Check(state.Save() == 0, "a loaded state saves");
    CollectionState again;
    again.SetDirectory(directory);
    again.SetFileName(L"123.json");
    fuzz::Check(again.Load() == 0, "a saved state loads");
    const auto reloaded = again.GetCommand();
    fuzz::Check(reloaded != nullptr, "the saved command loads");
    fuzz::Check(reloaded->m_selfId == command->m_selfId, "selfId survives");
    fuzz::Check(reloaded->GetTicketId() == command->GetTicketId(), "ticketId survives");
    fuzz::Check(reloaded->GetTrackNo() == command->GetTrackNo(), "trackNo survives");
    fuzz::Check(again.GetUserAgreement() == state.GetUserAgreement(), "userAgreement survives");
    fuzz::Check(again.GetLogUploadResult() == state.GetLogUploadResult(), "logUploadResult survives");
    return 0;
}
