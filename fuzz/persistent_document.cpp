// Persistent documents: a document file in the configuration folder, plain (FF FE and UTF-16LE)
// or scrambled (the marker and XORed UTF-16LE), read by PersistentJson::load into a document with
// a member of every kind (bool, uint8_t, int32_t, uint32_t, text and a nested section). The first
// byte of an input chooses how the document stores itself (bit 0: scrambled); the rest is the file.
//
// Checks: loading never throws; the file's text decodes the same after being stored again in
// either form; what was loaded, saved and loaded again into a fresh document is what was loaded,
// and the saved file loads as a whole; a malformed file kept aside is there to be deleted.
#include <cstddef>
#include <cstdint>
#include <string>

#include <windows.h>

#include "port/documents/PersistentJson.h"
#include "support/FuzzCheck.h"
#include "support/FuzzMachine.h"

namespace {

using tavrin::FieldTable;
using tavrin::field;

class Section : public JsonPackable {
public:
    std::wstring name;
    int32_t value = 0;
    bool on = false;

    void toJson(web::json::value& object) const override { fields().toJson(*this, object); }
    void fromJson(const web::json::value& object) override { fields().fromJson(*this, object); }
    void setDefaults() override {
        name = L"section";
        value = -7;
        on = true;
    }

private:
    static const FieldTable<Section>& fields() {
        static const FieldTable<Section> table("name, value, on", {
                                                                      field(L"name", &Section::name),
                                                                      field(L"value", &Section::value),
                                                                      field(L"on", &Section::on),
                                                                  });
        return table;
    }
};

class Document : public tavrin::PersistentJson {
public:
    explicit Document(bool scrambled) : PersistentJson(L"fuzz.json", scrambled, false) { setDefaults(); }
    // The configuration folder as the root's registry names it, without reading the registry at
    // every use (the registry harness reads it).
    std::wstring getFilePath() const override { return L"C:\\ProgramData\\Tavrin\\Config\\fuzz.json"; }

    bool flag = false;
    uint8_t small = 0;
    int32_t number = 0;
    uint32_t count = 0;
    std::wstring text;
    Section section;

    void toJson(web::json::value& object) const override { fields().toJson(*this, object); }
    void fromJson(const web::json::value& object) override { fields().fromJson(*this, object); }
    void setDefaults() override {
        flag = true;
        small = 200;
        number = -1;
        count = 4000000000u;
        text = L"C:\\ProgramData\\Tavrin\\";
        section.setDefaults();
    }

private:
    static const FieldTable<Document>& fields() {
        static const FieldTable<Document> table("flag, small, number, count, text, section",
                                                {
                                                    field(L"flag", &Document::flag),
                                                    field(L"small", &Document::small),
                                                    field(L"number", &Document::number),
                                                    field(L"count", &Document::count),
                                                    field(L"text", &Document::text),
                                                    field(L"section", &Document::section),
                                                });
        return table;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::prepareMachine();
    tavrin::PersistentJson::setSleepForTests([](DWORD) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool scrambled = data[0] & 1;
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    const std::wstring text = tavrin::PersistentJson::decodeDocument(bytes);
    for (bool form : {false, true})
        FUZZ_CHECK(tavrin::PersistentJson::decodeDocument(tavrin::PersistentJson::encodeDocument(text, form)) == text);

    FUZZ_CHECK(fuzzsupport::writeDriveC("ProgramData/Tavrin/Config/fuzz.json", bytes.data(), bytes.size()));
    Document loaded(scrambled);
    loaded.load();
    const std::wstring first = loaded.toJsonText();
    // A malformed file was kept aside (its name taken, so the save below loses nothing of it): the
    // copy goes, or they would pile up in the fuzzing machine's root.
    if (!loaded.setAsidePath().empty()) FUZZ_CHECK(DeleteFileW(loaded.setAsidePath().c_str()));

    loaded.save();
    Document reloaded(!scrambled);
    reloaded.load();
    FUZZ_CHECK(reloaded.lastLoadResult() == tavrin::PersistentJson::LoadResult::Loaded);
    FUZZ_CHECK(reloaded.toJsonText() == first);
    return 0;
}
