// The log processor's configuration document "logProcessorService.json": read-only, plain, the
// defaults hold without a file.
#pragma once

#include <cstdint>
#include <string>

#include "port/documents/PersistentJson.h"

namespace tavrin {

class LogProcessorConfig : public PersistentJson {
public:
    // Assigns the defaults and loads the file.
    LogProcessorConfig();

    void toJson(web::json::value& object) const override;
    void fromJson(const web::json::value& object) override;
    void setDefaults() override;

    bool logging = true;            // false: no processing thread, no archive of old logs
    bool rotate = true;             // rotate a writer's file past maxFileSize
    std::wstring mode = L"binary";  // the writer mode
    uint32_t maxFileSize = 100;     // MiB
    uint32_t maxFileCount = 8;      // files kept per writer
    uint32_t rotationInterval = 60; // seconds between rotations of the quick log
};

} // namespace tavrin
