// The message tables: system texts for Win32 codes and common HRESULTs, and the WMI texts.
#include <cstdio>
#include <string>

#include "win/errors.h"
#include "host/errors.h"
#include "errors/MessageTable.h"

namespace platform {

namespace {

// One row of a message table: a numeric code and its text, a static string that needs no freeing.
struct Entry {
    DWORD code;
    const char* text;
};

// Win32 codes. Texts as the system gives them, without the trailing line break.
constexpr Entry kWin32[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {15, "The system cannot find the drive specified."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {24, "The program issued a command but the command length is incorrect."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {65, "Network access is denied."},
    {80, "The file exists."},
    {82, "The directory or file cannot be created."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {121, "The semaphore timeout period has expired."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {128, "There are no child processes to wait for."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {158, "The segment is already unlocked."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {203, "The system could not find the environment option that was entered."},
    {206, "The filename or extension is too long."},
    {231, "All pipe instances are busy."},
    {232, "The pipe is being closed."},
    {233, "No process is on the other end of the pipe."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {299, "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {487, "Attempt to access invalid address."},
    {534, "Arithmetic result exceeded 32 bits."},
    {642, "The port number is not set."},
    {735, "The wait ended on a mutex abandoned by its owner."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1006, "The volume for a file has been externally altered so that the opened file is no longer valid."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1054, "A thread could not be created for the service."},
    {1055, "The service database is locked."},
    {1056, "An instance of the service is already running."},
    {1057, "The account name is invalid or does not exist, or the password is invalid for the account name specified."},
    {1058, "The service cannot be started, either because it is disabled or because it has no enabled devices "
           "associated with it."},
    {1060, "The specified service does not exist as an installed service."},
    {1061, "The service cannot accept control messages at this time."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1064, "An exception occurred in the service when handling the control request."},
    {1065, "The database specified does not exist."},
    {1066, "The service has returned a service-specific error code."},
    {1067, "The process terminated unexpectedly."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1115, "A system shutdown is in progress."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1167, "The device is not connected."},
    {1168, "Element not found."},
    {1190, "A system shutdown has already been scheduled."},
    {1225, "The remote computer refused the network connection."},
    {1229, "An operation was attempted on a nonexistent network connection."},
    {1236, "The network connection was aborted by the local system."},
    {1238, "A connection to the server could not be made because the limit on the number of concurrent "
           "connections for this account has been reached."},
    {1247, "An attempt was made to perform an initialization operation when initialization has already been "
           "completed."},
    {1300, "Not all privileges or groups referenced are assigned to the caller."},
    {1307, "This security ID may not be assigned as the owner of this object."},
    {1313, "A specified privilege does not exist."},
    {1314, "A required privilege is not held by the client."},
    {1332, "No mapping between account names and security IDs was done."},
    {1336, "The access control list (ACL) structure is invalid."},
    {1337, "The security ID structure is invalid."},
    {1338, "The security descriptor structure is invalid."},
    {1346, "Either a required impersonation level was not provided, or the provided impersonation level is "
           "invalid."},
    {1355, "The specified domain either does not exist or could not be contacted."},
    {1359, "An internal error occurred."},
    {1450, "Insufficient system resources exist to complete the requested service."},
    {1460, "This operation returned because the timeout period expired."},
    {1784, "The supplied user buffer is not valid for the requested operation."},
    {1921, "The name of the file cannot be resolved by the system."},
    {4201, "The instance name passed was not recognized as valid by a WMI data provider."},
    {5023, "The group or resource is not in the correct state to perform the requested operation."},
};

// HRESULTs outside facility 7 that the system describes.
constexpr Entry kHresult[] = {
    {0x8000FFFFu, "Catastrophic failure"},
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"},
    {0x80010106u, "Cannot change thread mode after it is set."},
    {0x80010119u, "Security must be initialized before any interfaces are marshalled or unmarshalled. It cannot "
                  "be changed once initialized."},
    {0x800401F0u, "CoInitialize has not been called."},
    {0x80040154u, "Class not registered"},
};

// The WMI library's message table (WBEM_E_* codes), as that module holds it.
constexpr Entry kWmi[] = {
    {0x80041001u, "Generic failure."},
    {0x80041002u, "Not found."},
    {0x80041003u, "Access denied."},
    {0x80041004u, "Provider failure."},
    {0x80041005u, "Type mismatch."},
    {0x80041006u, "Out of memory."},
    {0x80041007u, "Invalid context."},
    {0x80041008u, "Invalid parameter."},
    {0x80041009u, "Not available."},
    {0x8004100Au, "Critical error."},
    {0x8004100Bu, "Invalid stream."},
    {0x8004100Cu, "Not supported."},
    {0x8004100Du, "Invalid superclass."},
    {0x8004100Eu, "Invalid namespace."},
    {0x8004100Fu, "Invalid object."},
    {0x80041010u, "Invalid class."},
    {0x80041011u, "Provider not found."},
    {0x80041012u, "Invalid provider registration."},
    {0x80041013u, "Provider load failure."},
    {0x80041014u, "Initialization failure."},
    {0x80041015u, "Transport failure."},
    {0x80041016u, "Invalid operation."},
    {0x80041017u, "Invalid query."},
    {0x80041018u, "Invalid query type."},
    {0x80041019u, "Already exists."},
    {0x8004101Au, "Override not allowed."},
    {0x8004101Bu, "Propagated qualifier."},
    {0x8004101Cu, "Propagated property."},
    {0x8004101Du, "Unexpected error."},
    {0x8004101Eu, "Illegal operation."},
    {0x8004101Fu, "Cannot be key."},
    {0x80041020u, "Incomplete class."},
    {0x80041021u, "Invalid syntax."},
    {0x80041022u, "Nondecorated object."},
    {0x80041023u, "Read only."},
    {0x80041024u, "Provider not capable."},
    {0x80041025u, "Class has children."},
    {0x80041026u, "Class has instances."},
    {0x80041027u, "Query not implemented."},
    {0x80041028u, "Illegal null."},
    {0x80041029u, "Invalid qualifier type."},
    {0x8004102Au, "Invalid property type."},
    {0x8004102Bu, "Value out of range."},
    {0x8004102Cu, "Cannot be singleton."},
    {0x8004102Du, "Invalid CIM type."},
    {0x8004102Eu, "Invalid method."},
    {0x8004102Fu, "Invalid method parameters."},
    {0x80041030u, "System property."},
    {0x80041031u, "Invalid property."},
    {0x80041032u, "Call cancelled."},
    {0x80041033u, "Shutting down."},
    {0x80041034u, "Propagated method."},
    {0x80041035u, "Unsupported parameter."},
    {0x80041036u, "Missing parameter id."},
    {0x80041037u, "Invalid parameter id."},
    {0x80041038u, "Nonconsecutive parameter ids."},
    {0x80041039u, "Parameter id on retval."},
    {0x8004103Au, "Invalid object path."},
    {0x8004103Bu, "Out of disk space."},
    {0x8004103Cu, "Buffer too small."},
    {0x8004103Du, "Unsupported put extension."},
    {0x8004103Eu, "Unknown object type."},
    {0x8004103Fu, "Unknown packet type."},
    {0x80041040u, "Marshal version mismatch."},
    {0x80041041u, "Marshal invalid signature."},
    {0x80041042u, "Invalid qualifier."},
    {0x80041043u, "Invalid duplicate parameter."},
    {0x80041044u, "Too much data."},
    {0x80041045u, "Server too busy."},
    {0x80041046u, "Invalid flavor."},
    {0x80041047u, "Circular reference."},
    {0x80041048u, "Unsupported class update."},
    {0x80041049u, "Cannot change key inheritance."},
    {0x80041050u, "Cannot change index inheritance."},
    {0x80041051u, "Too many properties."},
    {0x80041052u, "Update type mismatch."},
    {0x80041053u, "Update override not allowed."},
    {0x80041054u, "Update propagated method."},
    {0x80041055u, "Method not implemented."},
    {0x80041056u, "Method disabled."},
    {0x80041057u, "Refresher busy."},
    {0x80041058u, "Unparsable query."},
    {0x80041059u, "Not event class."},
    {0x8004105Au, "Missing group within."},
    {0x8004105Bu, "Missing aggregation list."},
    {0x8004105Cu, "Property not an object."},
    {0x8004105Du, "Aggregating by object."},
    {0x8004105Fu, "Uninterpretable provider query."},
    {0x80041060u, "Backup restore winmgmt running."},
    {0x80041061u, "Queue overflow."},
    {0x80041062u, "Privilege not held."},
    {0x80041063u, "Invalid operator."},
    {0x80041064u, "Local credentials."},
    {0x80041065u, "Cannot be abstract."},
    {0x80041066u, "Amended object."},
    {0x80041067u, "Client too slow."},
    {0x80041068u, "Null security descriptor."},
    {0x80041069u, "Timed out."},
    {0x8004106Au, "Invalid association."},
    {0x8004106Bu, "Ambiguous operation."},
    {0x8004106Cu, "Quota violation."},
    {0x8004106Du, "Transaction conflict."},
    {0x8004106Eu, "Forced rollback."},
    {0x8004106Fu, "Unsupported locale."},
    {0x80041070u, "Handle out of date."},
    {0x80041071u, "Connection failed."},
    {0x80041072u, "Invalid handle request."},
    {0x80041073u, "Property name too wide."},
    {0x80041074u, "Class name too wide."},
    {0x80041075u, "Method name too wide."},
    {0x80041076u, "Qualifier name too wide."},
    {0x80041077u, "Rerun command."},
    {0x80041078u, "Database version mismatch."},
    {0x80041079u, "Vetoed delete."},
    {0x8004107Au, "Vetoed put."},
    {0x80041080u, "Invalid locale."},
    {0x80041081u, "Provider suspended."},
    {0x80041082u, "Synchronization required."},
    {0x80041083u, "No schema."},
    {0x80041084u, "Provider already registered."},
    {0x80041085u, "Provider not registered."},
    {0x80041086u, "Fatal transport error."},
    {0x80041087u, "Encrypted connection required."},
};

// Linear search in table order; the first entry whose code matches wins, and null means the code
// is absent.
template <size_t N>
const char* find(const Entry (&table)[N], DWORD code) {
    for (const Entry& e : table)
        if (e.code == code) return e.text;
    return nullptr;
}

} // namespace

// First tries the code as a plain Win32 code, then unwraps a facility-7 HRESULT, and only then
// consults the common HRESULT table.
const char* win32MessageText(DWORD code) {
    // A plain Win32 code such as 5 is found here directly.
    if (const char* t = find(kWin32, code)) return t;
    // An HRESULT of facility 7 carries a Win32 code in its low word.
    if ((code & 0xFFFF0000u) == 0x80070000u) return find(kWin32, code & 0xFFFFu);
    // Covers the remaining codes, for example 0x80004005, which yields "Unspecified error".
    return find(kHresult, code);
}

// Looks only in the WMI table, so Win32 codes and other HRESULTs give null here.
const char* wmiMessageText(DWORD code) { return find(kWmi, code); }

// Never returns an empty string: a code unknown to win32MessageText gives "unknown error".
std::string systemMessage(DWORD code) {
    const char* t = win32MessageText(code);
    return t ? std::string(t) : std::string("unknown error");
}

// The cast keeps the bit pattern, so a negative HRESULT such as 0x80041002 finds its table row,
// "Not found."
std::string wmiMessage(HRESULT hr) {
    const char* t = wmiMessageText(static_cast<DWORD>(hr));
    // Unlike systemMessage, an unknown code gives an empty string, so callers can test for empty
    // to detect a missing text.
    return t ? std::string(t) : std::string();
}

} // namespace platform
