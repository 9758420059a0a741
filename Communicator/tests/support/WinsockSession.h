// Winsock 2.2 started and ended for the tests' machines, as the agent's main does. A header of its
// own: win/winsock.h and the host's socket headers (which the HTTP library brings) cannot meet in
// one source file.
#pragma once

namespace commtest {

void startWinsock();
void endWinsock();

} // namespace commtest
