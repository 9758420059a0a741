// COM bookkeeping for the areas that need it.
#pragma once

namespace platform {
// Whether the calling thread has COM initialised (for areas that need it, such as WMI).
bool comInitializedOnThread();
} // namespace platform
