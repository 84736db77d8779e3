/*
 * Loads the utilities library and the helper library from one folder at construction, and calls
 * the helper's exported functions through addresses looked up by symbol name. Each public call
 * goes through Resolve, which caches an address in that function's own atomic slot. The call then
 * casts the address to the type of the matching declaration in the helper's header. A missing
 * library or symbol turns every call into false or an empty string.
 */
#include "SkeinHelperLibrary.h"

#include "SkeinHelper.h"

namespace {

// The helper exports C++ functions; these are their names as the compiler decorates them.
constexpr char kInitialize[] = "_ZN5Skein10InitializeERKNS_25SkeinInitialConfigurationE";
// Each name must match the helper's declared signature exactly; a name that does not match only
// makes Resolve return null, so the call does nothing.
constexpr char kSetUserDelegate[] = "_ZN5Skein15SetUserDelegateESt10shared_ptrINS_12UserDelegateEE";
constexpr char kParseMessage[] =
    "_ZN5Skein12ParseMessageERKNSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEE";
constexpr char kGetDeviceId[] = "_ZN5Skein11GetDeviceIDB5cxx11Ev";
constexpr char kGetTicketId[] =
    "_ZN5Skein11GetTicketIDERKNSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEE";

// SHLIB_LOCAL keeps the loaded library's symbols out of the global scope for later loads; any
// exception from Poco becomes false.
bool Load(Poco::SharedLibrary& library, const std::string& path) {
    try {
        library.load(path, Poco::SharedLibrary::SHLIB_LOCAL);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// m_loaded becomes true only when both loads succeed; if the helper fails, the utilities library
// stays loaded until the destructor unloads it.
SkeinHelperLibrary::SkeinHelperLibrary(const std::string& skeinFolder) {
    // The helper needs the utilities library; loading that first lets the helper bind to this copy.
    if (!Load(m_utilities, skeinFolder + "/libSkeinUtilities.so")) {
        return;
    }
    if (!Load(m_helper, skeinFolder + "/libSkeinHelper.so")) {
        return;
    }
    m_loaded = true;
}

// Unload failures are swallowed so the destructor never throws.
SkeinHelperLibrary::~SkeinHelperLibrary() {
    try {
        if (m_helper.isLoaded()) {
            m_helper.unload();
        }
        if (m_utilities.isLoaded()) {
            m_utilities.unload();
        }
    } catch (...) {
    }
}

// A null slot means either not yet looked up or not found, so a missing symbol is searched again
// on every call. Two threads may both look up one symbol, and both then store the same address.
// The release store pairs with the acquire load, so a later reader sees the address only after it
// was fully written.
void* SkeinHelperLibrary::Resolve(const char* symbol, std::atomic<void*>& slot) {
    if (!m_loaded) {
        return nullptr;
    }
    void* address = slot.load(std::memory_order_acquire);
    if (address != nullptr) {
        return address;
    }
    try {
        if (m_helper.hasSymbol(symbol)) {
            address = m_helper.getSymbol(symbol);
        }
    } catch (...) {
        address = nullptr;
    }
    slot.store(address, std::memory_order_release);
    return address;
}

bool SkeinHelperLibrary::Initialize(const Skein::SkeinInitialConfiguration& configuration) {
    // The cast takes its type from the declaration, so the call uses exactly that signature; with
    // a null address the call is skipped and false returned.
    auto function = reinterpret_cast<decltype(&Skein::Initialize)>(Resolve(kInitialize, m_initialize));
    return function != nullptr && function(configuration);
}

void SkeinHelperLibrary::SetUserDelegate(std::shared_ptr<Skein::UserDelegate> delegate) {
    auto function =
        reinterpret_cast<decltype(&Skein::SetUserDelegate)>(Resolve(kSetUserDelegate, m_setUserDelegate));
    if (function != nullptr) {
        function(std::move(delegate));
    }
}

bool SkeinHelperLibrary::ParseMessage(const std::wstring& message) {
    auto function = reinterpret_cast<decltype(&Skein::ParseMessage)>(Resolve(kParseMessage, m_parseMessage));
    return function != nullptr && function(message);
}

std::wstring SkeinHelperLibrary::GetDeviceID() {
    auto function = reinterpret_cast<decltype(&Skein::GetDeviceID)>(Resolve(kGetDeviceId, m_getDeviceId));
    // An empty string stands for both a missing symbol and the libraries not being loaded.
    return function != nullptr ? function() : std::wstring();
}

std::wstring SkeinHelperLibrary::GetTicketID(const std::wstring& userNo) {
    auto function = reinterpret_cast<decltype(&Skein::GetTicketID)>(Resolve(kGetTicketId, m_getTicketId));
    return function != nullptr ? function(userNo) : std::wstring();
}
