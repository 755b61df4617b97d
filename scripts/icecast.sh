# shellcheck shell=bash
# Sourced by the scripts that stream to a private Icecast2 server on 127.0.0.1 (make run's
# first run, the screenshots of a running stream). Nothing here starts a process: the callers
# start icecast2 themselves, so its process id goes onto their own PIDS list.

free_port() {  # prints a free loopback port whose next port is free as well
  # Two free ports in a row: Icecast2 takes SHOUTcast sources on port + 1.
  python3 - <<'PY'
import socket
for _ in range(100):
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close()
    if p >= 65535: continue
    try:
        t = socket.socket(); t.bind(("127.0.0.1", p + 1)); t.close()
        print(p); break
    except OSError:
        pass
PY
}

# icecast_config PORT SOURCE_PASSWORD SOURCES: prints a configuration for a server on
# 127.0.0.1:PORT that takes up to SOURCES streams with that password.
icecast_config() {
  echo "<icecast>"
  echo "  <limits><sources>$3</sources><clients>20</clients></limits>"
  echo "  <authentication><source-password>$2</source-password>"
  echo "    <admin-user>admin</admin-user><admin-password>admin-$RANDOM$RANDOM</admin-password></authentication>"
  echo "  <hostname>127.0.0.1</hostname>"
  echo "  <listen-socket><port>$1</port><bind-address>127.0.0.1</bind-address></listen-socket>"
  echo "  <paths><basedir>/usr/share/icecast2</basedir>"
  echo "    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>"
  # Started as root, icecast2 refuses to run on as root and drops to nobody, and only then
  # opens its logs, so it could write none in the caller's folder. "-" sends both logs to its
  # standard error, which the caller opens: no folder needs to be writable by nobody.
  echo "  <logging><errorlog>-</errorlog><accesslog>-</accesslog><loglevel>3</loglevel></logging>"
  echo -n "  <security><chroot>0</chroot>"
  [ "$(id -u)" = 0 ] && echo -n "<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
  echo "</security>"
  echo "</icecast>"
}

icecast_status() (  # icecast_status PORT: prints the server's status page (JSON)
  exec 3<>"/dev/tcp/127.0.0.1/$1" || exit 1
  printf 'GET /status-json.xsl HTTP/1.0\r\n\r\n' >&3
  timeout 2 cat <&3
)

icecast_up() { icecast_status "$1" | grep -q icestats; }  # icecast_up PORT

# icecast_has_sources PORT MOUNT...: whether a source streams to every one of the mounts
# ("/live.aac"): each shows as a listen URL on the status page.
icecast_has_sources() {
  local port=$1 status mount; shift
  status=$(icecast_status "$port") || return 1
  for mount in "$@"; do
    grep -qF "\"listenurl\":\"http://127.0.0.1:$port$mount\"" <<<"$status" || return 1
  done
}
