// Headless front end: one stream, settings from the per-user store overridden by options.
#include <QCoreApplication>
#include <csignal>
#include <iostream>
#include <string_view>
#include <vector>

#include "cli/cli_app.h"
#include "cli/cli_options.h"

namespace {
std::atomic<bool> g_interrupted{false};
extern "C" void OnSignal(int) { g_interrupted = true; }
}  // namespace

int main(int argc, char** argv) {
  // The media player title source talks to the bus through QtDBus, which needs an application
  // object in the process; no event loop runs, the queries block on QtDBus's own thread.
  QCoreApplication app(argc, argv);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string error;
  auto options = qv::ParseCliOptions(args, error);
  if (!options) {
    std::cerr << "quorvalet-encoder-cli: " << error << "\n" << qv::CliUsage("quorvalet-encoder-cli");
    return qv::kExitUsage;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away shows up as a failed send instead
  return qv::RunCli(*options, std::cout, std::cerr, g_interrupted);
}
