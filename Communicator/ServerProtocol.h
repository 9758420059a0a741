// The management server's REST interface: paths relative to the API base ("<server>/api/v1.6"),
// the API version and the headers every request carries. Literals only, so tables built before
// main may use them.
#pragma once

namespace tavrin::ServerProtocol {

inline constexpr const wchar_t* kApiVersion = L"1.6";
// The base URI's path segments appended to the server URL.
inline constexpr const wchar_t* kApiSegment = L"api";
inline constexpr const wchar_t* kApiVersionSegment = L"v1.6";

inline constexpr const wchar_t* kRegisterPath = L"/register";
inline constexpr const wchar_t* kSystemTracePath = L"/notification/system-trace";
inline constexpr const wchar_t* kOnAccessPath = L"/notification/on-access";
inline constexpr const wchar_t* kThreatPath = L"/notification/threat";
inline constexpr const wchar_t* kMitigationReportPath = L"/notification/mitigation-report";
inline constexpr const wchar_t* kMitigationKillSuffix = L"/kill";
inline constexpr const wchar_t* kMitigationQuarantineSuffix = L"/quarantine";
inline constexpr const wchar_t* kMitigationRemediateSuffix = L"/remediate";
inline constexpr const wchar_t* kMitigationRollbackSuffix = L"/rollback";
inline constexpr const wchar_t* kMitigationNetworkQuarantineSuffix = L"/network-quarantine";
inline constexpr const wchar_t* kKeepAlivePath = L"/notification/keep-alive-ext";
inline constexpr const wchar_t* kApplicationInventoryPath = L"/notification/application-inventory";
// Command results: this path, "/" and the command identifier (one encoded segment).
inline constexpr const wchar_t* kCommandResultPath = L"/commands";
// Asset downloads: this path, "/" and the asset identifier (one encoded segment).
inline constexpr const wchar_t* kAssetPath = L"/assets";
inline constexpr const wchar_t* kCrashReportUploadPath = L"/upload/crashreports";
inline constexpr const wchar_t* kLogUploadPath = L"/upload/logs";
inline constexpr const wchar_t* kResearchDataUploadPath = L"/upload/research-data";
inline constexpr const wchar_t* kRapidLoggingUploadPath = L"/upload/rapid-logging";
inline constexpr const wchar_t* kThreatLogsUploadPath = L"/upload/threat-logs";
inline constexpr const wchar_t* kPrivilegedRequestPath = L"/privileged-request";
inline constexpr const wchar_t* kAlertUninstallPath = L"/alert/uninstall";
// The extension of temporary upload archives.
inline constexpr const wchar_t* kArchiveSuffix = L".tar.gz";

// Headers.
inline constexpr const char* kUserAgentHeader = "User-Agent";
inline constexpr const char* kApiVersionHeader = "TavrinApiVersion";
inline constexpr const char* kTokenHeader = "AuthenticationToken";
// "User-Agent" is this text followed by the agent's version text.
inline constexpr const wchar_t* kUserAgentPrefix = L"Tavrin Agent ";

} // namespace tavrin::ServerProtocol
