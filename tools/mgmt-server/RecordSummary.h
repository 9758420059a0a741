// A short account of a record file (the JSON lines the program writes with --record), for a person:
// registrations, the keep-alives and their pace, downloaded assets, threats (process, digest, group
// id), system traces, and a count of every other route.
#pragma once

#include <istream>
#include <string>

namespace mgmtserver {

// Reads the record's lines (a line that is not a JSON object is counted and skipped) and returns the
// account, one item per line. The keep-alive line ends "last gap <seconds> s" once two arrived.
std::string summarizeRecord(std::istream& lines);

} // namespace mgmtserver
