#include "agent/CommandHandler.h"

#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <stdexcept>

#include <cpprest/http_client.h>

#include "Communicator/Communicator.h"
#include "Communicator/FileSender.h"
#include "config/AgentParamsHolder.h"
#include "config/HardwareInfo.h"
#include "port/errors/Throw.h"
#include "port/errors/UtilitiesBase.h"
#include "port/errors/Win32Error.h"
#include "port/logging/Log.h"
#include "port/registry/RegKey.h"
#include "port/security/OwnerOnlySecurity.h"
#include "port/strings/Strings.h"
#include "port/system/ProcessUtilities.h"
#include "port/system/System.h"
#include "tools/mgmt-server/InstallerTrailer.h"

namespace tavrin {

namespace {

constexpr const char* kLogFile = "CommandHandler";
// The id of a result whose command has none that can be used.
constexpr wchar_t kNoCommandId[] = L"000000000000000000000000";
constexpr wchar_t kInstallerSwitches[] = L" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL";
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HalvoraAgent_is1";
constexpr wchar_t kUninstallValue[] = L"UninstallString";
constexpr wchar_t kLogsUploadPath[] = L"/upload/logs";
// Below the installation folder; only SYSTEM and Administrators may write there.
constexpr wchar_t kInstallerFolder[] = L"Updates";

std::mutex& handlerLock() {
    static std::mutex lock;
    return lock;
}

std::wstring commandIdOf(const web::json::value& command) {
    if (command.is_object() && command.has_field("id") && command.at("id").is_string()) {
        std::wstring id = utf8ToUtf16(command.at("id").as_string());
        if (!id.empty()) return id;
    }
    return kNoCommandId;
}

bool startsWith(const std::wstring& text, const std::wstring& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

template <typename T>
void CommandHandler::add(CommandResult (CommandHandler::*operation)(const Command::Base&, pplx::cancellation_token)) {
    handlers_[std::type_index(typeid(T))] = [this, operation](const Command::Base& command,
                                                             pplx::cancellation_token token) {
        return (this->*operation)(command, token);
    };
}

CommandHandler::CommandHandler(Communicator* communicator, AgentParamsHolder& configuration,
                               crypto::RSAPublicKey installerKey)
    : communicator_(communicator), configuration_(configuration), installerKey_(std::move(installerKey)) {
    using namespace Command;
    add<KillThreat>(&CommandHandler::command_notImplemented);
    add<MitigationQuarantineNetwork>(&CommandHandler::command_notSupported);
    add<MitigationUnQuarantineNetwork>(&CommandHandler::command_notSupported);
    add<MitigationQuarantineThreat>(&CommandHandler::command_notSupported);
    add<MitigationUnQuarantineThreat>(&CommandHandler::command_notSupported);
    add<MitigationRollbackThreat>(&CommandHandler::command_notSupported);
    add<MitigationRemediateThreat>(&CommandHandler::command_notSupported);
    add<SetGroupStatusThreat>(&CommandHandler::command_notSupported);
    add<SetGroupStatusCloudVerifiedThreat>(&CommandHandler::command_notSupported);
    add<SetGroupStatusBenign>(&CommandHandler::command_notSupported);
    add<Shutdown>(&CommandHandler::command_shutdown);
    add<SoftwareUpdate>(&CommandHandler::command_softwareUpdate);
    add<FetchLogsLatest>(&CommandHandler::command_notSupported);
    add<FetchLogsFullReport>(&CommandHandler::command_fetchLogs_fullReport);
    add<Uninstall>(&CommandHandler::command_uninstall);
    add<UninstallApproved>(&CommandHandler::command_notImplemented);
    add<AlertBroadcast>(&CommandHandler::command_notSupported);
    add<AlertRestart>(&CommandHandler::command_notSupported);
    add<ControlEventsQueueFlush>(&CommandHandler::command_notSupported);
    add<ControlEventsThrottling>(&CommandHandler::command_notSupported);
    add<ControlPurgeDB>(&CommandHandler::command_notSupported);
    add<ControlUploadSettingsSendResearchData>(&CommandHandler::command_notSupported);
    add<ControlUploadSettingsPurgeResearchData>(&CommandHandler::command_notSupported);
    add<ControlUploadSettingsSendCrashDumps>(&CommandHandler::command_notImplemented);
    add<ControlUploadSettingsPurgeCrashDumps>(&CommandHandler::command_notImplemented);
    add<FetchStory>(&CommandHandler::command_notSupported);
}

CommandHandler::~CommandHandler() { waitForTasks(); }

CommandResult CommandHandler::handle(const web::json::value& json, pplx::cancellation_token token) {
    std::lock_guard<std::mutex> guard(handlerLock());
    std::unique_ptr<Command::Base> command;
    Operation operation;
    try {
        auto created = CommandsFactory::createCommand(json);
        command = std::move(created.first);
        if (created.second != 0 || !command || static_cast<int32_t>(command->type()) == 0)
            return CommandResult::invalid(commandIdOf(json));
        LOG_AT(LogLevel::Trace, kLogFile, L"Executing command of type: %S id:%s", typeName(typeid(*command)),
               command->id);
        auto found = handlers_.find(std::type_index(typeid(*command)));
        if (found != handlers_.end()) operation = found->second;
    } catch (const std::exception& e) {
        LOG_AT(LogLevel::Error, kLogFile, L"Failed to create or execute command %s because: %S",
               utf8ToUtf16(json.serialize()), e.what());
        return CommandResult::failure(commandIdOf(json), utf8ToUtf16(e.what()));
    }
    if (!operation) return CommandResult::failure(command->id, L"Not supported");
    try {
        return operation(*command, token);
    } catch (const std::exception& e) {
        LOG_AT(LogLevel::Error, kLogFile, L"Failed executing command: %s (%s :: %S)", command->id,
               utf8ToUtf16(e.what()), typeName(typeid(e)));
        return CommandResult::failure(command->id, L"Exception: " + utf8ToUtf16(e.what()));
    }
}

void CommandHandler::waitForTasks() {
    std::vector<pplx::task<void>> tasks;
    {
        std::lock_guard<std::mutex> guard(tasksMutex_);
        tasks.swap(tasks_);
    }
    for (auto& task : tasks) task.wait();
}

CommandResult CommandHandler::command_notImplemented(const Command::Base& command, pplx::cancellation_token) {
    return CommandResult::failure(command.id, L"Not implemented");
}

CommandResult CommandHandler::command_notSupported(const Command::Base& command, pplx::cancellation_token) {
    return CommandResult::failure(command.id, L"Not supported");
}

CommandResult CommandHandler::command_shutdown(const Command::Base& command, pplx::cancellation_token) {
    LOG_AT(LogLevel::Trace, kLogFile, L"Shutdown Command");
    shutdownSystem();
    return CommandResult::success(command.id);
}

bool CommandHandler::verifyInstaller(const crypto::RSAPublicKey& key, const std::vector<uint8_t>& file,
                                     std::vector<uint8_t>& payload) {
    using installer::kInstallerTrailerMagic;
    using installer::kInstallerTrailerMagicSize;
    const size_t signatureSize = key.key().GetModulus().ByteCount();
    if (signatureSize == 0 || file.size() < kInstallerTrailerMagicSize + signatureSize) return false;
    const uint8_t* magic = file.data() + file.size() - kInstallerTrailerMagicSize;
    if (std::memcmp(magic, kInstallerTrailerMagic, kInstallerTrailerMagicSize) != 0) return false;
    const size_t payloadSize = file.size() - kInstallerTrailerMagicSize - signatureSize;
    try {
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(key.key());
        static const uint8_t kNothing = 0;
        const uint8_t* data = payloadSize == 0 ? &kNothing : file.data();
        if (!verifier.VerifyMessage(data, payloadSize, file.data() + payloadSize, signatureSize)) return false;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    payload.assign(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(payloadSize));
    return true;
}

CommandResult CommandHandler::command_softwareUpdate(const Command::Base& base, pplx::cancellation_token token) {
    const auto& command = dynamic_cast<const Command::SoftwareUpdate&>(base);
    LOG_AT(LogLevel::Trace, kLogFile, L"Software Update Command");

    web::http::http_response response;
    if (startsWith(command.url, L"http://") || startsWith(command.url, L"https://")) {
        web::http::client::http_client client(utf16ToUtf8(command.url), communicator_->client().config());
        response = client.request(web::http::methods::GET, token).get();
    } else {
        response = communicator_->client().get(command.url, token);
    }
    if (response.status_code() != web::http::status_codes::OK)
        THROW_LOGGED_AT(kLogFile, Exception, "Failed to download the agent's installer file");
    const std::vector<uint8_t> download = response.extract_vector().get();

    // Only an installer signed with the asset key runs, and only the signed bytes of it.
    std::vector<uint8_t> payload;
    if (!verifyInstaller(installerKey_, download, payload))
        THROW_LOGGED_AT(kLogFile, Exception, "Installer signature verification failed");

    OwnerOnlySecurity security;
    std::wstring folder;
    {
        auto params = configuration_.read();
        folder = params->installationConfig.installationBaseDir.expanded();
    }
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    folder += kInstallerFolder;
    const int made = SHCreateDirectoryExW(nullptr, folder.c_str(), security.get());
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS)
        throw win32::Win32Error(static_cast<DWORD>(made), L"Failed to create the installer folder");

    // A name nobody can have prepared: a new file, never an existing one or a link.
    std::wstring path;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 8 && file == INVALID_HANDLE_VALUE; ++attempt) {
        path = folder + L"\\TavrinInstaller-" + HardwareInfo::generateUUID() + L".exe";
        file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) throw win32::Win32Error(GetLastError(), L"Failed to create the installer file");
    bool written = true;
    for (size_t offset = 0; offset < payload.size() && written;) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(payload.size() - offset, 1u << 20));
        DWORD done = 0;
        written = WriteFile(file, payload.data() + offset, chunk, &done, nullptr) && done == chunk;
        offset += done;
    }
    const DWORD writeError = GetLastError();
    CloseHandle(file);
    if (!written) {
        DeleteFileW(path.c_str());
        throw win32::Win32Error(writeError, L"Failed to write the installer file");
    }
    runCommand(L"\"" + path + L"\"" + kInstallerSwitches, false);
    LOG_AT(LogLevel::Trace, kLogFile, L"Upgrade process started");
    return CommandResult::success(command.id);
}

CommandResult CommandHandler::command_fetchLogs_fullReport(const Command::Base& command, pplx::cancellation_token token) {
    LOG_AT(LogLevel::Trace, kLogFile, L"Fetch Logs Full Report Command");
    CommunicatorClient* client = &communicator_->client();
    AgentParamsHolder* configuration = &configuration_;
    auto upload = pplx::create_task(
        [client, configuration, token] {
            std::wstring logsDir;
            {
                auto params = configuration->read();
                logsDir = params->installationConfig.getLogsDir();
            }
            FileSender sender(client);
            sender.sendFilesAsArchive(logsDir, L"", kLogsUploadPath, token, false, 1);
        },
        token);
    auto guarded = upload.then([](pplx::task<void> done) {
        runGuarded([&] { done.get(); }, L"tavrin::CommandHandler::command_fetchLogs_fullReport");
    });
    std::lock_guard<std::mutex> guard(tasksMutex_);
    tasks_.push_back(guarded);
    return CommandResult::success(command.id);
}

CommandResult CommandHandler::command_uninstall(const Command::Base& command, pplx::cancellation_token) {
    LOG_AT(LogLevel::Trace, kLogFile, L"Uninstall Command");
    RegKey key(HKEY_LOCAL_MACHINE, kUninstallKey);
    try {
        key.open(KEY_READ);
    } catch (const win32::Win32Error&) {
        return CommandResult::failure(command.id, L"uninstall key not usable");
    }
    const std::wstring commandLine = key.getStringValue(kUninstallValue);
    runCommand(commandLine + kInstallerSwitches, false);
    return CommandResult::success(command.id);
}

} // namespace tavrin
