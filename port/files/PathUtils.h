// Paths: environment expansion, NT device paths and DOS paths, normalisation, the search path, the
// split of a command line into image and arguments, and temporary files. Paths are std::wstring.
#pragma once

#include <optional>
#include <string>

#include "windows.h"

// The long-path prefix "\\?\".
const std::wstring& longPathPrefix();

// ExpandEnvironmentStringsW, first to size and then to expand; the input unchanged on failure.
// Variables that are not set stay as written.
std::wstring expandEnvironment(const std::wstring& text);
// "%ProgramData%" expanded on first use, then the same value for the rest of the process.
const std::wstring& getProgramDataPath();

// "\SystemRoot\..." -> the system root; "\Device\Mup\x" -> "\\x"; a volume device path -> the
// lower-case drive letter of the first drive (a..z) whose device it begins with, followed by '\';
// anything else unchanged. Prefixes compare case-sensitively.
std::wstring devicePathToDosPath(const std::wstring& path);
// "C:\x" (also with "\\?\") -> the drive's device followed by "\x"; text without a separator comes
// back without the prefix; an unknown drive leaves the text as it is.
std::wstring dosPathToDevicePath(const std::wstring& path);
// A path that begins with "\Device\", or one of at least 3 characters with ':' second and '\' or
// '/' third and none of *?"<>|.
bool isAbsolutePath(const std::wstring& path);

// Each keeps its input when the system call fails (getFullPathName gives the empty text).
std::wstring canonicalizePath(const std::wstring& path);
std::wstring getLongPathName(const std::wstring& path);
std::wstring getFullPathName(const std::wstring& path);
std::wstring getFullLongPathName(const std::wstring& path);
// Paths of 2 characters or fewer give the empty text; otherwise expandEnvironment,
// canonicalizePath, getLongPathName and dosPathToDevicePath in turn.
std::wstring normalizePath(const std::wstring& path);
// The full path of a file found with PathFindOnPathW (default folders, the machine's PATH); the
// empty text when it is not found, and for names of 260 characters or more (no room for the
// terminator in the search buffer).
std::wstring searchPath(const std::wstring& fileName);
// Puts "\\?\" in front of a path of 260 characters or more that does not have it.
std::wstring addLongPathPrefix(const std::wstring& path);

// Splits a command line into its image (normalised to its NT device path) and its arguments.
// True when the image ends as an absolute path. The three patterns tried in turn, each matched
// against the whole line:
//   R1 "(.+?)"\s?(.*)                              image = 1, arguments = 2
//   R2 ^[\s\"]*(.+?\.(sys|exe|dll|ocx))\s*(.*)     case-insensitive; image = 1, arguments = 3
//   R3 (\S+)\s(.*)                                 image = 1, arguments = 2
// They are matched by hand-written code with the meaning of the ECMAScript patterns (a regular
// expression engine that recurses per character would overflow the stack on long lines).
bool splitCommandLine(const std::wstring& commandLine, std::wstring& image, std::wstring& arguments);
// The arguments that splitCommandLine gives for the line, without looking for its image: nothing
// is searched or read (the image part of a line that names no absolute path is looked for on the
// search path, a file system lookup for each of its folders).
std::wstring commandLineArguments(const std::wstring& commandLine);

namespace commandLinePatterns {
struct Match {
    std::wstring image;
    std::wstring arguments;
};
std::optional<Match> matchQuoted(const std::wstring& line);          // R1
std::optional<Match> matchKnownExtension(const std::wstring& line);  // R2
std::optional<Match> matchFirstWord(const std::wstring& line);       // R3
} // namespace commandLinePatterns

// GetTempPathW; a failure is log-then-thrown as win32::Win32Error.
std::wstring getTempPath();
// A new empty file "tav<hex>.tmp" in the temporary folder, as its full long path; the empty text
// when it cannot be made (a failing getTempPath throws).
std::wstring createTempFileName();
