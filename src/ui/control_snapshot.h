// What the window shows, for the control port: gathered on the window's thread each time it
// changes (a status line, the stream's figures, the meters, the title) and read by the
// server's threads, which never touch a widget or the session. Copies only; nothing in it points
// into the window.
#pragma once

#include <mutex>

#include "control/control_server.h"
#include "encoder/level_meter.h"

namespace qv {

class ControlSnapshot {
 public:
  // Window's thread. Everything but the levels, which SetLevels keeps up to date on its own;
  // and whether a title pushed now would be taken.
  void Set(ControlView view, bool takesPushedTitles) {
    std::lock_guard lock(lock_);
    view.levels = view_.levels;
    view_ = std::move(view);
    takesPushedTitles_ = takesPushedTitles;
  }
  // Window's thread, with every meter update.
  void SetLevels(const LevelRecord& levels) {
    std::lock_guard lock(lock_);
    view_.levels = levels;
  }

  // Any thread.
  ControlView View() const {
    std::lock_guard lock(lock_);
    return view_;
  }
  LevelRecord Levels() const {
    std::lock_guard lock(lock_);
    return view_.levels;
  }
  bool TakesPushedTitles() const {
    std::lock_guard lock(lock_);
    return takesPushedTitles_;
  }

 private:
  mutable std::mutex lock_;
  ControlView view_;
  bool takesPushedTitles_ = false;
};

}  // namespace qv
