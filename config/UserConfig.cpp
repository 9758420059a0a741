#include "config/UserConfig.h"

namespace tavrin::Structs {

namespace {

const FieldTable<UserConfig>& fields() {
    static const FieldTable<UserConfig> table("mgmtServer, proxy", {
                                                                       field(L"mgmtServer", &UserConfig::mgmtServer),
                                                                       field(L"proxy", &UserConfig::proxy),
                                                                   });
    return table;
}

} // namespace

UserConfig::UserConfig() : PersistentJson(L"UserConfig.json", false, false) {
    setDefaults();
    load();
    save();
}

void UserConfig::toJson(web::json::value& object) const { fields().toJson(*this, object); }
void UserConfig::fromJson(const web::json::value& object) { fields().fromJson(*this, object); }

void UserConfig::setDefaults() {
    mgmtServer = kDefaultMgmtServer;
    proxy.clear();
}

void UserConfig::print(std::wostream& out, const std::wstring& prefix) const {
    for (const auto& [key, value] : {std::pair<const wchar_t*, const std::wstring*>{L"mgmtServer", &mgmtServer},
                                     {L"proxy", &proxy}}) {
        out << L"server." << (prefix.empty() ? std::wstring(key) : prefix + L"." + key) << L'\t' << std::boolalpha
            << *value << std::endl;
    }
}

} // namespace tavrin::Structs
