/*
 * Maps LogProcessorConfig's six settings to and from JSON keys of the same names through one
 * shared field table, and assigns their defaults before the document is loaded.
 */
#include "port/logging/LogProcessorConfig.h"

namespace tavrin {

namespace {

const FieldTable<LogProcessorConfig>& fields() {
    // Built once on first use by the function-local static, then shared by toJson and fromJson.
    static const FieldTable<LogProcessorConfig> table(
        "logging, rotate, mode, maxFileSize, maxFileCount, rotationInterval",
        {
            field(L"logging", &LogProcessorConfig::logging),
            field(L"rotate", &LogProcessorConfig::rotate),
            field(L"mode", &LogProcessorConfig::mode),
            field(L"maxFileSize", &LogProcessorConfig::maxFileSize),
            field(L"maxFileCount", &LogProcessorConfig::maxFileCount),
            field(L"rotationInterval", &LogProcessorConfig::rotationInterval),
        });
    return table;
}

} // namespace

LogProcessorConfig::LogProcessorConfig() : PersistentJson(L"logProcessorService.json", false, true) {
    // Defaults go in first, so any setting the file leaves out keeps its default value.
    setDefaults();
    load();
}

void LogProcessorConfig::toJson(web::json::value& object) const { fields().toJson(*this, object); }
void LogProcessorConfig::fromJson(const web::json::value& object) { fields().fromJson(*this, object); }

void LogProcessorConfig::setDefaults() {
    logging = true;
    rotate = true;
    mode = L"binary";
    maxFileSize = 100;
    maxFileCount = 8;
    rotationInterval = 60;
}

} // namespace tavrin
