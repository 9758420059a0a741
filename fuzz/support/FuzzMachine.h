// Fuzzing equipment: one machine root for the whole fuzzing process, made on first use with the
// configuration folder C:\ProgramData\Tavrin\Config\ (the registry's ConfigsBaseDir, as the
// installer sets it) and removed when the process exits normally. Harnesses that touch files, the
// registry or documents call prepareMachine() from LLVMFuzzerInitialize.
#pragma once

#include <cstddef>
#include <string>

namespace fuzzsupport {

// Makes the machine root (once) and points PLATFORM_ROOT at it.
void prepareMachine();
// The Linux folder of drive C: of that root.
const std::string& driveC();
// Writes a file under drive C: (folders made as needed); false when it could not be written.
bool writeDriveC(const std::string& relative, const void* data, size_t size);

} // namespace fuzzsupport
