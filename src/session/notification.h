// What the session and its workers report to the front end. A front end implements
// SessionObserver and moves each notification onto its own thread; the values travel inside
// the notification, so nothing of the worker's is read after it was posted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "session/level_meter.h"

namespace qv {

// Notifications to the front end.
enum NotificationId : uint32_t {
  WM_LEVELS = 0x403,           // levels: the four meter values
  WM_STATUS_LINE = 0x404,      // wParam 0: reset the status box
  WM_CONNECTION_LOST = 0x406,  // wParam 0 HTTP family, 1 RTP family; the session retries
  WM_SESSION_ERROR = 0x407,    // wParam: error code; the stream must be stopped
  WM_SERIAL_METADATA = 0x408,  // text: a title line from the serial source
  WM_SESSION_STATUS = 0x409,   // wParam: start step 1-4; step 4 carries the url text
  WM_TITLE_SENT = 0x40B,       // text: the title handed to the stream
};

// Messages on the session thread.
enum SessionMessage : uint32_t {
  WM_SESSION_START = 0x401,
  WM_SESSION_TITLE = 0x402,   // text: the title to push
  MM_WIM_DATA = 0x3C0,        // a: capture generation and block index, b: bytes
};

// Start steps of WM_SESSION_STATUS.
enum SessionStep : int {
  kStepConnecting = 1,
  kStepInitEncoder = 2,
  kStepInitSound = 3,
  kStepConnected = 4,
};

struct Notification {
  uint32_t id = 0;
  int64_t wParam = 0;
  LevelRecord levels;
  std::string text;
};

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // Called on worker threads. Must only hand the value over (queue it); never block.
  virtual void Notify(Notification notification) = 0;
};

// The texts the front ends show.
std::string_view SessionErrorText(int code);
std::string_view SessionStepText(int step);
std::string_view ConnectionLostText(int64_t family);
inline constexpr std::string_view kDisconnectedText = "Disconnected";
inline constexpr std::string_view kOutOfResourcesText = "This system runs out of resources.";

}  // namespace qv
