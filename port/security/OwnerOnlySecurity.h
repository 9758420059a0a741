// Security attributes that keep a new file or folder to the user this process runs as (archives,
// compressed copies, the logs folder): the owner is that user and the DACL allows it alone. On this platform such files are created with mode 0600 and folders with 0700.
#pragma once

#include <memory>

#include "port/security/SecurityDesc.h"

namespace tavrin {

class OwnerOnlySecurity {
public:
    OwnerOnlySecurity();
    // Null when the process's user could not be determined (the object is then created with
    // the default security).
    SECURITY_ATTRIBUTES* get() { return attributes_ ? attributes_->get() : nullptr; }

private:
    std::unique_ptr<SecurityAttributes> attributes_;
};

} // namespace tavrin
