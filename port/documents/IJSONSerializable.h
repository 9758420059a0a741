// Objects that turn themselves into the JSON the management server receives.
#pragma once

#include <cpprest/json.h>

namespace tavrin {

class IJSONSerializable {
public:
    virtual web::json::value toJson() const = 0;

protected:
    // Never deleted through this interface.
    ~IJSONSerializable() = default;
};

} // namespace tavrin
