// Winsock for the agent program, kept apart from the sources that include the HTTP library (whose
// socket headers cannot share a source file with Winsock's).
#pragma once

namespace tavrin {

// WSAStartup asking for version 2.2; false when it failed.
bool startWinsock();
// WSACleanup.
void stopWinsock();

} // namespace tavrin
