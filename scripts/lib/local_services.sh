# What the test and demo scripts share for the processes they start: each
# runs as the current user, keeps its files in the script's temporary
# directory $tmp, and is stopped by pid. Sourced; the caller defines die(),
# and may define show_logs() to print its logs before a failure.

# Stops pid with SIGTERM, and with SIGKILL if it has not exited after `wait`
# seconds. Nothing to do for an empty or finished pid.
stop_pid() { # pid, seconds to wait after SIGTERM
  local pid=$1 wait=$2
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < wait * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# nginx of our own in the foreground, serving the given site files (server
# blocks), with its pid file, logs and temporary files in $tmp. Sets
# nginx_pid; the caller waits until it answers.
start_nginx() { # worker_connections, site file...
  local connections=$1 site
  shift
  mkdir -p "$tmp/nginx-temp"
  {
    # As root, nginx would hand its workers to an unprivileged user that
    # cannot read this private temporary directory (or the checkout).
    if [[ $(id -u) -eq 0 ]]; then echo 'user root;'; fi
    cat <<CONF
worker_processes 1;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log warn;
events { worker_connections $connections; }
http {
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    client_body_temp_path $tmp/nginx-temp/body;
    proxy_temp_path $tmp/nginx-temp/proxy;
    fastcgi_temp_path $tmp/nginx-temp/fastcgi;
    uwsgi_temp_path $tmp/nginx-temp/uwsgi;
    scgi_temp_path $tmp/nginx-temp/scgi;
CONF
    for site in "$@"; do echo "    include $site;"; done
    echo '}'
  } >"$tmp/nginx.conf"
  nginx -p "$tmp/" -e "$tmp/nginx-error.log" -c "$tmp/nginx.conf" -t -q || {
    if declare -F show_logs >/dev/null; then show_logs; fi
    die "nginx rejected the generated configuration"
  }
  nginx -p "$tmp/" -e "$tmp/nginx-error.log" -c "$tmp/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
}

# A TURN relay of our own on 127.0.0.1:port (coturn), handing out
# time-limited credentials derived from secret. Loopback peers must be
# allowed explicitly, as every address in these tests is a loopback one; its
# relay ports stay clear of the closed port the ICE scenarios point
# candidates at. Sets turn_pid once its UDP port is bound.
start_turn() { # port, secret
  local port=$1 secret=$2
  mkdir -p "$tmp/turn"
  cat >"$tmp/turn/turnserver.conf" <<CONF
listening-ip=127.0.0.1
relay-ip=127.0.0.1
listening-port=$port
min-port=40000
max-port=40999
realm=quillmesh.test
use-auth-secret
static-auth-secret=$secret
fingerprint
no-tls
no-dtls
no-cli
no-multicast-peers
allow-loopback-peers
userdb=$tmp/turn/turndb
log-file=$tmp/turn/turnserver.log
simple-log
pidfile=$tmp/turn/turnserver.pid
CONF
  turnserver -c "$tmp/turn/turnserver.conf" >"$tmp/turn/turnserver.out" 2>&1 &
  turn_pid=$!
  for ((i = 0; i < 50; i++)); do
    if ss -Hlun "sport = :$port" 2>/dev/null | grep -q .; then return 0; fi
    kill -0 "$turn_pid" 2>/dev/null || { tail -n 20 "$tmp/turn/turnserver.out" >&2; die "turnserver exited during start-up"; }
    sleep 0.1
  done
}
