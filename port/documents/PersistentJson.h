// A JsonPackable stored as one JSON file in the configuration folder: plain (FF FE and UTF-16LE)
// or scrambled (a marker and XORed UTF-16LE), optionally read-only. Loading retries while another
// process holds the file; saving replaces the file atomically, so a reader sees either the old or
// the new document, never a partial one.
#pragma once

#include <functional>
#include <string>

#include "port/documents/JsonPackable.h"
#include "win/basetypes.h"

namespace tavrin {

class PersistentJson : public JsonPackable {
public:
    PersistentJson(std::wstring fileName, bool scrambled, bool readOnly);
    ~PersistentJson() override = default;

    // The configuration folder followed directly by the file name (no separator added).
    virtual std::wstring getFilePath() const;
    virtual bool isScrambled() const;
    virtual bool isReadOnly() const;

    // What the last load found.
    enum class LoadResult {
        NotLoaded,  // no load yet
        Loaded,     // the file was read
        Missing,    // there is no file: the members kept their values
        Unreadable, // the file could not be opened or read: the members kept their values
        Malformed,  // the file is not a JSON object of the document's keys: the keys up to the
                    // first of the wrong type were taken, and the file was set aside (writable
                    // documents)
    };

    // Reads the file into the members. Never throws: every failure is logged and leaves the
    // members as they were (a wrong type stops the reading at its key). A writable document's
    // malformed file is moved aside ("<file name>.<UTC time>.bad" beside it), so that a save of
    // the values in memory loses nothing of it.
    void load();
    LoadResult lastLoadResult() const { return lastLoad_; }
    // Why the last load was Unreadable or Malformed (the system's or the parser's text).
    const std::wstring& lastLoadError() const { return loadError_; }
    // Where the last load moved a malformed file (empty when it moved none).
    const std::wstring& setAsidePath() const { return setAside_; }
    // Whether a save would lose nothing of what the last load found: false after a load that
    // could not read the file, or found it malformed and could not move it aside.
    bool fileIsSafeToReplace() const {
        return lastLoad_ != LoadResult::Unreadable &&
               (lastLoad_ != LoadResult::Malformed || !setAside_.empty() || readOnly_);
    }
    // Writes the members to the file unless the document is read-only. Never throws: a failure is
    // logged and the old file stays as it was; the answer is false then.
    bool save();
    // Why the last save wrote nothing (empty when it wrote the file, or had nothing to write).
    const std::wstring& lastSaveError() const { return saveError_; }
    // One written state of a file: a save replaces the file (a new file index), a write in place
    // changes its size or time. Default: no file.
    struct FileStamp {
        bool exists = false;
        DWORD volume = 0, indexHigh = 0, indexLow = 0, sizeHigh = 0, sizeLow = 0;
        FILETIME lastWrite{};
        bool operator==(const FileStamp& other) const;
        bool operator!=(const FileStamp& other) const { return !(*this == other); }
    };
    // The stamp of the file at the path now (no file: the default).
    static FileStamp stampOf(const std::wstring& path);
    // As save(), unless the file is no longer the one stamped `seen` (another program wrote,
    // created or removed it): then nothing is written and the answer is false. The stamp is
    // compared under the save's lock, so no other process's save can come between.
    bool saveUnlessChangedSince(const FileStamp& seen);
    // toJson into a fresh empty object, serialised.
    std::wstring toJsonText() const;

    // Dotted-path access ("section.key"), in the control tool only (defined in tool/DottedPath.cpp):
    // a copy of the value at the path, and the removal of the path's key (the member takes its
    // default again) with a save. Both throw web::json::json_exception ("Key not found", ...); a
    // save that fails throws the tool's plovic::ConfigurationFileError.
    web::json::value getValue(const std::wstring& path) const;
    void removeValue(const std::wstring& path);
    // Whether the document holds the number at the dotted path to a range of its own: false when it
    // does not (the default for every path); true when it does and the candidate lies inside; a
    // candidate outside throws web::json::json_exception with the reason.
    virtual bool checkValue(const std::wstring& path, const web::json::value& candidate) const;

    // The configuration folder: "ConfigsBaseDir" of the driver's Config key, else the program's
    // folder followed by "config\". Computed at each use (no cache for the life of the process): a
    // process sees the folder of the machine it works on now.
    static std::wstring getConfigsBaseDir();
    // The registry value; throws win32::Win32Error.
    static std::wstring readConfigsBaseDir();

    // The bytes of a document file holding the given JSON text.
    static std::string encodeDocument(const std::wstring& jsonText, bool scrambled);
    // The JSON text of a document file's bytes: scrambled, with a byte-order mark, or bare UTF-16LE.
    static std::wstring decodeDocument(const std::string& bytes);

    // Test equipment. The pause between attempts (default: Sleep); the action that runs between
    // writing the new content and replacing the file, which fails the save when it answers false.
    static void setSleepForTests(std::function<void(DWORD)> sleep);
    static void setBeforeReplaceForTests(std::function<bool()> hook);

private:
    // Moves the malformed file at the path aside; the caller holds it open, sharing deletion only.
    void setAside(const std::wstring& path);

    // False when the save failed (logged, and its reason kept for lastSaveError); with
    // `expected`, a file that is no longer the one it stamps is left alone and `changedMeanwhile`
    // set.
    bool writeReplacing(const std::wstring& path, const std::string& bytes, const FileStamp* expected = nullptr,
                        bool* changedMeanwhile = nullptr);
    static FileStamp stampOfHandle(HANDLE file);
    // Writes the bytes to a new temporary file beside the path and moves it there with the flags;
    // false with the error when any step fails (the temporary file is then gone).
    static bool writeBeside(const std::wstring& path, const std::string& bytes, DWORD moveFlags, DWORD& error);
    // Deletes the temporary files of the path that earlier saves left behind.
    static void removeLeftTemporaries(const std::wstring& path);

    std::wstring fileName_;
    bool scrambled_;
    bool readOnly_;
    LoadResult lastLoad_ = LoadResult::NotLoaded;
    std::wstring loadError_;
    std::wstring setAside_;
    std::wstring saveError_;
};

} // namespace tavrin
