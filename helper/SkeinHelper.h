#pragma once

#include <json/value.h>

#include <memory>
#include <string>

#include "SkeinHelperExport.h"
#include "SkeinInitialConfiguration.h"
#include "UserDelegate.h"

// The exported surface of the collection helper. Every function forwards to the process-wide
// SkeinHelperImp; none throws. Expected order: SetUserDelegate, Initialize, then any number of
// ParseMessage calls; GetDeviceID and GetTicketID at any time.

namespace Skein {

// Validates the record, derives the device and ticket ids, writes the shared configuration and
// starts listening for the tool. False (and nothing changed) for a record that fails Validate.
SKEIN_HELPER_API bool Initialize(const SkeinInitialConfiguration& configuration);
// Stops listening for the tool; always true. A running tool and queued jobs are left alone.
SKEIN_HELPER_API bool UnInitialize();
// A pushed collection message; an empty text asks for a poll of the command server instead. True
// when a job for the message was queued.
SKEIN_HELPER_API bool ParseMessage(const std::wstring& message);
// 8-4-4-4-12 upper-case device id; empty when none can be derived.
SKEIN_HELPER_API std::wstring GetDeviceID();
// SHA-1 of userNo + "_" + device id; an empty userNo means the initialised user.
SKEIN_HELPER_API std::wstring GetTicketID(const std::wstring& userNo);
SKEIN_HELPER_API void SetUserDelegate(std::shared_ptr<UserDelegate> delegate);
SKEIN_HELPER_API bool Log(const std::wstring& text);
// The startup record's base object: one member per configuration field.
SKEIN_HELPER_API Json::Value GetJsonValue(const SkeinInitialConfiguration& configuration);

}  // namespace Skein
