/*
 * Turns the numeric codes carried by notifications into the English lines a front end shows. Each
 * function is a stateless lookup returning a view of a string literal, so the result stays valid
 * for the whole run and needs no copy.
 */
#include "session/notification.h"

namespace qv {

// Codes without a case, such as 2 and 3, get the default text.
std::string_view SessionErrorText(int code) {
  switch (code) {
    case 1: return "This system runs out of resources while creating http object.";
    case 4: return "This system runs out of resources while creating encoder object.";
    case 5: return "Unsupported stream format.";
    case 6: return "Unsuported stream type.";
    case 7: return "Unable to set up stream quality.";
    case 8: return "Unable to retrive optimum buffer feed.";
    case 9: return "Buffer is too big.";
    case 10: return "Unable to open sound device";
    case 11: return "This system runs out of resources while creating buffer header.";
    case 12: return "Unable to prepare sound buffer.";
    case 13: return "Unable to add sound buffer.";
    case 14: return "Uable to start sound device.";
    default: return "Unknow error";
  }
}

// An unknown step gives an empty view, not an error text.
std::string_view SessionStepText(int step) {
  switch (step) {
    case kStepConnecting: return "Connecting to remote server...";
    case kStepInitEncoder: return "Initializing encoder";
    case kStepInitSound: return "Initializing sound device";
    case kStepConnected: return "Connected";
    default: return "";
  }
}

// Only 1 selects the RTP line; any other value reads as HTTP.
std::string_view ConnectionLostText(int64_t family) {
  return family == 1 ? "Retrying: RTP over TCP connection failed."
                     : "Retrying: HTTP over TCP connection failed.";
}

}  // namespace qv
