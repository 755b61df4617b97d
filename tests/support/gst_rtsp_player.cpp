#include "gst_rtsp_player.h"

namespace qv::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

// Why not gst-launch-1.0 -e: after the EOS it takes the pipeline from PLAYING to NULL in one
// call. On the way through PAUSED rtspsrc queues a PAUSE request for its own thread; on the
// way to READY it queues the TEARDOWN and, so as not to wait behind the PAUSE, cancels the
// connection's pending write. A PAUSE not yet written by then fails as "Could not send
// message. (Received end-of-file)" (a cancelled write reads as end-of-file), rtspsrc posts
// that as an error and gst-launch exits 1, though the PAUSE never left the player and the
// TEARDOWN then goes out and is answered on the same connection. On a busy machine that race
// is lost now and then, and a player's failed exit would say nothing about the server.
//
// So this player stops as a player application does, one state at a time: EOS through the
// pipeline (the file is complete), then PAUSED, waiting until rtspsrc tells the PAUSE request
// is done (answered, refused or cancelled), then NULL, which sends the TEARDOWN. Every error
// any element posts, up to and through the TEARDOWN, is printed and makes the exit code 1.
// Arguments: url, protocols, output file.
constexpr const char* kPlayerScript = R"(
import signal, sys, gi
gi.require_version('Gst', '1.0')
from gi.repository import Gst, GLib
Gst.init(None)
url, protocols, out = sys.argv[1], sys.argv[2], sys.argv[3]
pipeline = Gst.parse_launch('rtspsrc name=src ! rtpmp4gdepay ! aacparse ! audio/mpeg,stream-format=adts ! '
                            'filesink name=sink buffer-mode=unbuffered')
src = pipeline.get_by_name('src')
src.set_property('location', url)
Gst.util_set_object_arg(src, 'protocols', protocols)
pipeline.get_by_name('sink').set_property('location', out)
# Errors posted while going to NULL (the TEARDOWN's) stay on the bus to be read after.
pipeline.set_auto_flush_bus(False)
loop = GLib.MainLoop()
failed = False
pausing = False

def report(message):
    global failed
    error, debug = message.parse_error()
    print('ERROR: from element %s: %s\n%s' % (message.src.get_path_string(), error.message, debug), flush=True)
    failed = True

def on_message(bus, message):
    global pausing
    if message.type == Gst.MessageType.ERROR:
        report(message)
        loop.quit()
    elif message.type == Gst.MessageType.EOS:
        print('EOS', flush=True)
        pausing = True
        pipeline.set_state(Gst.State.PAUSED)
    elif message.type == Gst.MessageType.PROGRESS:
        kind, code, text = message.parse_progress()
        print('Progress: (%s) %s' % (code, text), flush=True)
        done = (Gst.ProgressType.COMPLETE, Gst.ProgressType.CANCELED, Gst.ProgressType.ERROR)
        if pausing and code == 'request' and kind in done:
            loop.quit()
    return True

def on_interrupt():
    print('Interrupted: EOS', flush=True)
    pipeline.send_event(Gst.Event.new_eos())
    return GLib.SOURCE_REMOVE

bus = pipeline.get_bus()
bus.add_watch(GLib.PRIORITY_DEFAULT, on_message)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, on_interrupt)
if pipeline.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
    print('ERROR: the pipeline does not start', flush=True)
    sys.exit(1)
loop.run()
pipeline.set_state(Gst.State.NULL)
while True:
    message = bus.pop_filtered(Gst.MessageType.ERROR)
    if message is None:
        break
    report(message)
print('Stopped', flush=True)
sys.exit(1 if failed else 0)
)";

}  // namespace

std::vector<std::string> GstRtspPlayer(const std::string& url, const char* protocols,
                                       const std::filesystem::path& out) {
  return {kPython, "-c", kPlayerScript, url, protocols, out.string()};
}

}  // namespace qv::test
