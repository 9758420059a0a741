/*
 * Turns server commands into CommandResults: the constructor maps each command class to a member
 * operation, and handle, under one process-wide lock, builds the command through CommandsFactory,
 * finds its operation by dynamic type and turns every failure, thrown or not, into a failure
 * result. The software update and the full log upload run on tasks kept in tasks_; flags guarded
 * by tasksMutex_ refuse a second one while one runs, and waitForTasks, also run by the destructor,
 * waits for the kept tasks. An update downloads into a new owner-only file, checks its signed
 * trailer, cuts it to the signed bytes and starts it silently.
 */
#include "agent/CommandHandler.h"

#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include <cpprest/http_client.h>

#include "Communicator/Communicator.h"
#include "Communicator/FileSender.h"
#include "Communicator/ServerProtocol.h"
#include "config/AgentParamsHolder.h"
#include "config/HardwareInfo.h"
#include "port/errors/ScopeGuard.h"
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
// Appended both to the downloaded installer's command line and to the stored uninstall command
// line.
constexpr wchar_t kInstallerSwitches[] = L" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL";
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\HalvoraAgent_is1";
constexpr wchar_t kUninstallValue[] = L"UninstallString";
// Below the installation folder; only SYSTEM and Administrators may write there.
constexpr wchar_t kInstallerFolder[] = L"Updates";

// A function-local static, so every CommandHandler in the process shares this one lock and handle
// runs one command at a time across all of them.
std::mutex& handlerLock() {
    static std::mutex lock;
    return lock;
}

// Falls back to kNoCommandId for a non-object, a missing or non-string id, or one that is empty
// after conversion.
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

// Keyed by typeid(T): a second add for the same T replaces the first; the stored callable captures
// this and must not outlive the handler.
template <typename T>
void CommandHandler::add(CommandResult (CommandHandler::*operation)(const Command::Base&, pplx::cancellation_token)) {
    handlers_[std::type_index(typeid(T))] = [this, operation](const Command::Base& command,
                                                             pplx::cancellation_token token) {
        return (this->*operation)(command, token);
    };
}

// A command whose exact type is absent from this map reaches handle's "Not supported" failure
// instead of an operation.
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

// Kept tasks capture this, so none may still run once the handler is gone.
CommandHandler::~CommandHandler() { waitForTasks(); }

CommandResult CommandHandler::handle(const web::json::value& json, pplx::cancellation_token token) {
    std::lock_guard<std::mutex> guard(handlerLock());
    std::unique_ptr<Command::Base> command;
    Operation operation;
    try {
        auto created = CommandsFactory::createCommand(json);
        command = std::move(created.first);
        // created.second is the factory's status: any nonzero status, a null command or a type of
        // 0 is answered as invalid, with the id read from the raw JSON.
        if (created.second != 0 || !command || static_cast<int32_t>(command->type()) == 0)
            return CommandResult::invalid(commandIdOf(json));
        LOG_AT(LogLevel::Trace, kLogFile, L"Executing command of type: %S id:%s", typeName(typeid(*command)),
               command->id);
        // typeid of the dereferenced command gives its dynamic type, which must equal a registered
        // T exactly.
        auto found = handlers_.find(std::type_index(typeid(*command)));
        if (found != handlers_.end()) operation = found->second;
    } catch (const std::exception& e) {
        LOG_AT(LogLevel::Error, kLogFile, L"Failed to create or execute command %s because: %S",
               utf8ToUtf16(json.serialize()), e.what());
        return CommandResult::failure(commandIdOf(json), utf8ToUtf16(e.what()));
    }
    if (!operation) return CommandResult::failure(command->id, L"Not supported");
    try {
        // An exception from the operation is reported with the parsed command's id.
        return operation(*command, token);
    } catch (const std::exception& e) {
        LOG_AT(LogLevel::Error, kLogFile, L"Failed executing command: %s (%s :: %S)", command->id,
               utf8ToUtf16(e.what()), typeName(typeid(e)));
        return CommandResult::failure(command->id, L"Exception: " + utf8ToUtf16(e.what()));
    }
}

// Swaps the list out under tasksMutex_ and waits outside it: the kept tasks take tasksMutex_ to
// clear their flags, so waiting while holding it would deadlock. Tasks kept during the wait are
// not waited for.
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
    // Success is reported only once shutdownSystem has returned.
    shutdownSystem();
    return CommandResult::success(command.id);
}

// The file must end in the signature (as many bytes as the key's modulus) followed by the magic;
// everything before is the signed payload. With a 2048-bit key (256-byte signature), a 10,000-byte
// file and magic size M, signedSize is 10,000 − M − 256.
bool CommandHandler::verifyInstaller(const crypto::RSAPublicKey& key, HANDLE file, uint64_t& payloadSize) {
    using installer::kInstallerTrailerMagic;
    using installer::kInstallerTrailerMagicSize;
    const size_t signatureSize = key.key().GetModulus().ByteCount();
    LARGE_INTEGER size{};
    if (signatureSize == 0 || !GetFileSizeEx(file, &size)) return false;
    const uint64_t fileSize = static_cast<uint64_t>(size.QuadPart);
    // Rejects files too short for the trailer, which also keeps the subtraction below from
    // wrapping.
    if (fileSize < kInstallerTrailerMagicSize + signatureSize) return false;
    const uint64_t signedSize = fileSize - kInstallerTrailerMagicSize - signatureSize;
    // Reads `count` bytes at `offset`; false when they cannot be read whole.
    const auto readAt = [file](uint64_t offset, uint8_t* into, size_t count) {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(offset);
        if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
        while (count > 0) {
            DWORD done = 0;
            // Each ReadFile asks for at most 1 MiB, which fits a DWORD; a read of 0 bytes means
            // the file ended first, so the loop cannot spin.
            const DWORD want = static_cast<DWORD>(std::min<size_t>(count, 1u << 20));
            if (!ReadFile(file, into, want, &done, nullptr) || done == 0) return false;
            into += done;
            count -= done;
        }
        return true;
    };
    std::vector<uint8_t> trailer(signatureSize + kInstallerTrailerMagicSize);
    if (!readAt(signedSize, trailer.data(), trailer.size())) return false;
    // A wrong magic fails before any hashing is done.
    if (std::memcmp(trailer.data() + signatureSize, kInstallerTrailerMagic, kInstallerTrailerMagicSize) != 0)
        return false;
    // A library exception counts as a failed check rather than leaving the method.
    try {
        // PKCS#1 v1.5 over a SHA-1 digest of bytes [0, signedSize), fed in 1 MiB pieces so the
        // installer is never held in memory whole.
        CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Verifier verifier(key.key());
        std::unique_ptr<CryptoPP::PK_MessageAccumulator> digest(verifier.NewVerificationAccumulator());
        std::vector<uint8_t> piece(1u << 20);
        for (uint64_t offset = 0; offset < signedSize;) {
            const size_t count = static_cast<size_t>(std::min<uint64_t>(signedSize - offset, piece.size()));
            if (!readAt(offset, piece.data(), count)) return false;
            digest->Update(piece.data(), count);
            offset += count;
        }
        verifier.InputSignature(*digest, trailer.data(), signatureSize);
        if (!verifier.VerifyAndRestart(*digest)) return false;
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    // payloadSize is written only on success.
    payloadSize = signedSize;
    return true;
}

void CommandHandler::keepTask(pplx::task<void> task) {
    std::lock_guard<std::mutex> guard(tasksMutex_);
    // Tasks that have ended are let go, so the list holds only those still running.
    std::erase_if(tasks_, [](const pplx::task<void>& kept) { return kept.is_done(); });
    tasks_.push_back(std::move(task));
}

// Answers at once with a deferred result; the task later posts success or failure through the
// communicator, or nothing when cancelled. updating_ refuses a second update until the first task
// clears it.
CommandResult CommandHandler::command_softwareUpdate(const Command::Base& base, pplx::cancellation_token token) {
    const auto& command = dynamic_cast<const Command::SoftwareUpdate&>(base);
    LOG_AT(LogLevel::Trace, kLogFile, L"Software Update Command");
    {
        std::lock_guard<std::mutex> guard(tasksMutex_);
        if (updating_) return CommandResult::failure(command.id, L"A software update is already running");
        updating_ = true;
    }
    // The download may take long: it runs on a task of its own, so keep-alives and the other
    // commands go on meanwhile, and the result is posted when it is done.
    const std::wstring id = command.id;
    // Copied because the command belongs to handle and is destroyed when it returns, while the
    // task runs on.
    const std::wstring url = command.url;
    keepTask(pplx::create_task([this, id, url, token] {
        std::optional<CommandResult> result;
        try {
            runSoftwareUpdate(url, token);
            result = CommandResult::success(id);
        } catch (const pplx::task_canceled&) {
            // The communicator stops: there is no server to answer.
            LOG_AT(LogLevel::Info, kLogFile, L"Software update %s cancelled", id);
        } catch (const std::exception& e) {
            LOG_AT(LogLevel::Error, kLogFile, L"Failed executing command: %s (%s :: %S)", id, utf8ToUtf16(e.what()),
                   typeName(typeid(e)));
            result = CommandResult::failure(id, L"Exception: " + utf8ToUtf16(e.what()));
        }
        {
            std::lock_guard<std::mutex> guard(tasksMutex_);
            // Cleared before the post, so a new update can be accepted while this result is still
            // being sent.
            updating_ = false;
        }
        if (result)
            runGuarded([&] { communicator_->postCommandResult(*result, token); },
                       L"tavrin::CommandHandler::command_softwareUpdate");
    }));
    return CommandResult::deferred(command.id);
}

void CommandHandler::runSoftwareUpdate(const std::wstring& url, pplx::cancellation_token token) {
    OwnerOnlySecurity security;
    std::wstring folder;
    {
        auto params = configuration_.read();
        folder = params->installationConfig.installationBaseDir.expanded();
    }
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    folder += kInstallerFolder;
    // Creates missing parent folders too; a folder that already exists is accepted as it is.
    const int made = SHCreateDirectoryExW(nullptr, folder.c_str(), security.get());
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS)
        throw win32::Win32Error(static_cast<DWORD>(made), L"Failed to create the installer folder");

    // A name nobody can have prepared: a new file, never an existing one or a link. The download
    // goes into it as it arrives; only the signed bytes stay.
    std::wstring path;
    HANDLE file = INVALID_HANDLE_VALUE;
    // Up to 8 fresh UUID names: CREATE_NEW fails on any existing name, and only that failure is
    // retried; any other error ends the loop and is thrown below. Share mode 0 keeps other handles
    // off the file while it is open.
    for (int attempt = 0; attempt < 8 && file == INVALID_HANDLE_VALUE; ++attempt) {
        path = folder + L"\\TavrinInstaller-" + HardwareInfo::generateUUID() + L".exe";
        file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (file == INVALID_HANDLE_VALUE) throw win32::Win32Error(GetLastError(), L"Failed to create the installer file");
    bool keep = false;
    // From here any throw closes and deletes the partial or rejected file; keep is set only once
    // the file is ready to run.
    const ScopeGuard cleanup(ScopeGuard::When::Always, L"installer file", [&] {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        if (!keep) DeleteFileW(path.c_str());
    });

    // Called with each piece of the reply as it arrives; it writes in chunks of at most 1 MiB, and
    // a short or failed write throws, which ends the download.
    CommunicatorClient::ReplyBody body{CommunicatorClient::ReplyKind::Installer, [file](const uint8_t* data, size_t size) {
                                           while (size > 0) {
                                               const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 20));
                                               DWORD done = 0;
                                               if (!WriteFile(file, data, chunk, &done, nullptr) || done != chunk)
                                                   throw win32::Win32Error(GetLastError(),
                                                                           L"Failed to write the installer file");
                                               data += done;
                                               size -= done;
                                           }
                                       }};
    web::http::http_response response;
    // A full http or https URL is fetched as given; anything else goes through the client's get.
    if (startsWith(url, L"http://") || startsWith(url, L"https://"))
        response = communicator_->client().getAbsolute(url, token, body);
    else
        response = communicator_->client().get(url, token, body);
    // Any status but 200 fails, and the guard deletes what was written.
    if (response.status_code() != web::http::status_codes::OK)
        THROW_LOGGED_AT(kLogFile, Exception, "Failed to download the agent's installer file");

    // Only an installer signed with the asset key runs, and only the signed bytes of it.
    uint64_t payloadSize = 0;
    // Read back through the same handle, opened without sharing, that the download wrote.
    if (!verifyInstaller(installerKey_, file, payloadSize))
        THROW_LOGGED_AT(kLogFile, Exception, "Installer signature verification failed");
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(payloadSize);
    // Cuts the trailer off: the 10,000-byte example above ends at 10,000 − M − 256 bytes, so only
    // the signed bytes remain.
    if (!SetFilePointerEx(file, end, nullptr, FILE_BEGIN) || !SetEndOfFile(file))
        throw win32::Win32Error(GetLastError(), L"Failed to write the installer file");
    // Closed before the installer is started from it; with keep set, the guard neither closes it
    // again nor deletes it.
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    keep = true;
    // The path is quoted so spaces in the installation folder do not split it.
    runCommand(L"\"" + path + L"\"" + kInstallerSwitches, false);
    LOG_AT(LogLevel::Trace, kLogFile, L"Upgrade process started");
}

CommandResult CommandHandler::command_fetchLogs_fullReport(const Command::Base& command, pplx::cancellation_token token) {
    LOG_AT(LogLevel::Trace, kLogFile, L"Fetch Logs Full Report Command");
    // Each upload packs the whole logs folder into an archive of its own: one at a time, so the
    // server's commands cannot pile them up.
    {
        std::lock_guard<std::mutex> guard(tasksMutex_);
        if (uploadingLogs_) return CommandResult::failure(command.id, L"A log upload is already running");
        uploadingLogs_ = true;
    }
    // The upload lambda holds only these pointers; the continuation kept below runs after the
    // upload, so waitForTasks waiting on it also waits for the upload.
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
            sender.sendFilesAsArchive(logsDir, L"", ServerProtocol::kLogUploadPath, token, false, 1);
        },
        token);
    // The continuation runs however the upload ended, cancelled included, so uploadingLogs_ is
    // always cleared; done.get() rethrows the upload's failure for runGuarded to report.
    keepTask(upload.then([this](pplx::task<void> done) {
        {
            // The upload has ended (this runs after it, however it ended).
            std::lock_guard<std::mutex> guard(tasksMutex_);
            uploadingLogs_ = false;
        }
        runGuarded([&] { done.get(); }, L"tavrin::CommandHandler::command_fetchLogs_fullReport");
    }));
    // Success is returned as soon as the upload is queued, not when it ends.
    return CommandResult::success(command.id);
}

CommandResult CommandHandler::command_uninstall(const Command::Base& command, pplx::cancellation_token) {
    LOG_AT(LogLevel::Trace, kLogFile, L"Uninstall Command");
    RegKey key(HKEY_LOCAL_MACHINE, kUninstallKey);
    try {
        // Only a failure to open the key gives this result; any exception from reading the value
        // reaches handle and becomes an "Exception:" failure.
        key.open(KEY_READ);
    } catch (const win32::Win32Error&) {
        return CommandResult::failure(command.id, L"uninstall key not usable");
    }
    const std::wstring commandLine = key.getStringValue(kUninstallValue);
    runCommand(commandLine + kInstallerSwitches, false);
    return CommandResult::success(command.id);
}

} // namespace tavrin
