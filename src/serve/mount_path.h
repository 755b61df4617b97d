// The paths the built-in RTSP server serves its streams at: output 1 at "/live", each further
// output at a path made from its name. Players type these into a URL, so a path is one segment
// of characters that need no escaping there: "/" and then [A-Za-z0-9._~-], URI's unreserved set.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The path of a further output: "/" and the name with every byte outside the unreserved set
// replaced by '_' ("mobile 2/x" gives "/mobile_2_x"); "/output" for an empty name. A name of
// only "." or ".." gives underscores instead, as those are not paths of their own in a URL.
std::string MountPathForOutput(std::string_view outputName);

// Whether the server can serve a stream at `path`: "/" followed by one or more unreserved
// characters, and not "/." or "/.." (which a player's URL handling may resolve away).
bool IsServableMountPath(std::string_view path);

}  // namespace qv
