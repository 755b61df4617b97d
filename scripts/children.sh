# Sourced by the scripts that start servers and programs of their own. stop_children ends them
# newest first (the program before what fed it and what it fed), each with SIGTERM and, after
# 5 s, SIGKILL, and removes the script's temporary folder. Set TMP and PIDS (oldest first)
# before it runs; the scripts run it on EXIT.
stop_children() {
  trap - EXIT INT TERM
  local i pid
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[i]}" 2>/dev/null
  done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$TMP"
}
