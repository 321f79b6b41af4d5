// The control protocol between the app's DomainClient (domain_service.h) and the extension process's control
// socket: one JSON object a line each way. A request names its verb under kOp and the asking program's version
// under kVersion; an answer holds kOk, and a refusal kError with kErrorDomain, kErrorCode and kErrorText. Its verbs
// and keys are spelled here once, for both sides; the items of a listing are item_to_json's.
#pragma once

#include <string_view>

namespace kestrove::platform::provider::control {

// The frame of every request and answer.
inline constexpr std::string_view kOp = "op";
inline constexpr std::string_view kVersion = "versie";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kError = "fout";
inline constexpr std::string_view kErrorDomain = "domein";
inline constexpr std::string_view kErrorCode = "code";
inline constexpr std::string_view kErrorText = "tekst";

namespace verb {
inline constexpr std::string_view kVersion = "versie";       // answers key::kRunning
inline constexpr std::string_view kList = "lijst";           // answers key::kDomains
inline constexpr std::string_view kAdd = "toevoegen";        // key::kId, key::kName, key::kEnabled
inline constexpr std::string_view kSetEnabled = "aanuit";    // key::kEnabled
inline constexpr std::string_view kWorkingSet = "werkset";
inline constexpr std::string_view kPending = "wachtend";     // key::kPage; answers key::kItems, key::kNext
inline constexpr std::string_view kStable = "stabiel";       // key::kWaitMs; answers key::kStable
inline constexpr std::string_view kPath = "pad";             // key::kId; answers key::kPath
inline constexpr std::string_view kEvict = "ontruimen";      // key::kId
inline constexpr std::string_view kRemove = "verwijderen";   // key::kMode; answers key::kKept
}  // namespace verb

namespace key {
inline constexpr std::string_view kRunning = "draait";
inline constexpr std::string_view kDomains = "domeinen";
inline constexpr std::string_view kId = "id";
inline constexpr std::string_view kName = "naam";
inline constexpr std::string_view kEnabled = "aan";
inline constexpr std::string_view kPage = "pagina";
inline constexpr std::string_view kItems = "onderdelen";
inline constexpr std::string_view kNext = "volgende";
inline constexpr std::string_view kWaitMs = "ms";
inline constexpr std::string_view kStable = "stabiel";
inline constexpr std::string_view kPath = "pad";
inline constexpr std::string_view kMode = "modus";
inline constexpr std::string_view kKept = "bewaard";
}  // namespace key

}  // namespace kestrove::platform::provider::control
