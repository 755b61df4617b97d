// The headless front end's options laid over the stored settings: what the window's fields
// would hold had the operator typed the options into them. The stream is then made from the
// result the same way the window makes it (settings/stream_setup.h).
#pragma once

#include "cli/cli_options.h"
#include "settings/settings.h"

namespace qv {

// `stored` with every option given put in the place of the value it overrides. The switches:
// --metadata switches the title source on (it is that source), --no-metadata off; --serve-rtsp
// switches the RTSP server on at its port, --no-serve-rtsp off; --record switches the recording
// on with its pattern, --no-record off; --tls-ca checks against its file (not insecurely),
// --tls-insecure not at all; --no-loudness, --no-silence-alarm and --no-clipping-alarm switch
// theirs off, --true-peak switches true peaks and with them loudness on, and an empty
// --on-silence or --on-sound clears the stored command. --meters is the meters switch
// whatever is stored, and on while the control port runs (its page shows the levels); --control
// switches the control port on at its port (and address, when given), --no-control off; the
// token file is not laid over the stored one, it comes before the environment
// (settings/control_token.h). The outputs --add-output adds follow the stored ones, each with only its
// own options over what a new output starts with; one whose name (letter case aside) a stored
// output has takes that one's place. --no-record switches every output's recording off. The
// passwords stay the stored ones (an added output's: none): the front end chooses them
// (cli/cli_password.h).
Settings WithOptions(const CliOptions& options, Settings stored);

}  // namespace qv
