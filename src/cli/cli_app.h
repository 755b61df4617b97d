// The headless front end: runs one stream with the session controller and prints what the
// dialog's status box would show.
#pragma once

#include <atomic>
#include <iosfwd>
#include <string>

#include "cli/cli_options.h"
#include "settings/settings.h"

namespace qv {

// Runs what the options ask for. `interrupted` is polled: setting it stops a running stream
// as STOP would. Returns the process exit status: 0 after a stream ended by time or by
// request, 1 after a fatal session error, 2 for a usage or setup error.
int RunCli(const CliOptions& options, std::ostream& out, std::ostream& err,
           const std::atomic<bool>& interrupted);

// The status box's destination line once connected.
std::string DestinationText(int destinationIndex, const std::string& url, int port,
                            const std::string& fileName, const std::string& multicastAddress);

}  // namespace qv
