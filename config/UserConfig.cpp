#include "config/UserConfig.h"

namespace tavrin::Structs {

namespace {

// A key of the document: its member, its default and its line "server.<name><TAB>value".
FieldBinding<UserConfig> serverSetting(const wchar_t* key, std::wstring UserConfig::*member, std::wstring defaultValue) {
    FieldBinding<UserConfig> binding = field(key, member, std::move(defaultValue));
    binding.print = [member](const UserConfig& config, std::wostream& out, const std::wstring& name) {
        out << L"server." << name << L'\t' << std::boolalpha << config.*member << std::endl;
    };
    return binding;
}

// The document's keys in key-list order.
const FieldTable<UserConfig>& fields() {
    static const FieldTable<UserConfig> table({
        serverSetting(L"mgmtServer", &UserConfig::mgmtServer, UserConfig::kDefaultMgmtServer),
        serverSetting(L"proxy", &UserConfig::proxy, std::wstring()),
    });
    return table;
}

} // namespace

UserConfig::UserConfig() : PersistentJson(L"UserConfig.json", false, false) {
    setDefaults();
    load();
    // A file that could not be read (nor kept aside) is not replaced by the values in memory.
    if (fileIsSafeToReplace()) save();
}

void UserConfig::toJson(web::json::value& object) const { fields().toJson(*this, object); }
void UserConfig::fromJson(const web::json::value& object) { fields().fromJson(*this, object); }
void UserConfig::setDefaults() { fields().setDefaults(*this); }
void UserConfig::print(std::wostream& out, const std::wstring& prefix) const { fields().print(*this, out, prefix); }

} // namespace tavrin::Structs
