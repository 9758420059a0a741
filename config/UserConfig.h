// The installer's or administrator's choice of management server and proxy: "UserConfig.json" in
// the configuration folder, stored plain.
#pragma once

#include <ostream>
#include <string>

#include "port/documents/PersistentJson.h"

namespace tavrin::Structs {

class UserConfig : public PersistentJson {
public:
    // The management server when none is configured: the local machine, over HTTP.
    static constexpr const wchar_t* kDefaultMgmtServer = L"http://127.0.0.1:8080";

    // Assigns the defaults, loads the file and saves it again (then it holds both keys, only them),
    // unless the file could not be read.
    UserConfig();

    void toJson(web::json::value& object) const override;
    void fromJson(const web::json::value& object) override;
    void setDefaults() override;
    // "server." + (prefix + ".")? + key, a TAB and the value, for mgmtServer and proxy.
    virtual void print(std::wostream& out, const std::wstring& prefix) const;

    std::wstring mgmtServer;
    std::wstring proxy;
};

} // namespace tavrin::Structs
