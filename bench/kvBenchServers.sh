# Shell functions of the HTTP benchmark scripts; sourced, not run.

# kv_require_tools <script name> <tool...>: stops with a message when a tool is missing.
kv_require_tools() {
  local name="$1" tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is missing (scripts/bench.sh installs it)" >&2; exit 1; }
  done
}

# kv_make_work: makes the script's work folder "work" and the list "pids" of the servers
# it starts; when the script exits, the servers are ended and the folder removed.
kv_make_work() {
  work="$(mktemp -d)"
  pids=()
  trap kv_end_work EXIT
}
kv_end_work() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# kv_install_kvshell <folder> <kvShell.so> <help file> [id=value...]
# Installs kvShell in the folder with one site "bench" that holds the help file (a link
# to it where the file system allows, else a copy), and the given settings in its
# kvShell.config.
kv_install_kvshell() {
  local dir="$1" so="$2" help="$3" setting
  shift 3
  mkdir -p "$dir/Data/bench"
  cp "$so" "$dir/"
  ln "$help" "$dir/Data/bench/generated.chm" 2>/dev/null || cp "$help" "$dir/Data/bench/generated.chm"
  cat >"$dir/Data/kvNodes.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<nodes>
  <node id="00001000" name="bench" locale="" isDefault="TRUE" folder="bench" fileName="generated.chm" skin="0" view="0"/>
</nodes>
XML
  {
    echo '<settings>'
    for setting in "$@"; do echo "  <setting id=\"${setting%%=*}\" value=\"${setting#*=}\"/>"; done
    echo '</settings>'
  } >"$dir/kvShell.config"
}

# kv_start_kvhost <work folder> <kvhost> <extension...>
# Starts kvhost on a free loopback port with the given extensions (the environment is
# passed on) and waits for its port. Sets KV_HOST_ORIGIN ("http://127.0.0.1:<port>")
# and KV_HOST_PID; answers 1, after printing kvhost's output, when it did not start.
kv_start_kvhost() {
  local work="$1" kvhost="$2"
  shift 2
  rm -f "$work/port"
  "$kvhost" --port 0 --port-file "$work/port" --no-access-log "$@" >"$work/kvhost.out" 2>&1 &
  KV_HOST_PID=$!
  for _ in $(seq 200); do [[ -s "$work/port" ]] && break; sleep 0.05; done
  [[ -s "$work/port" ]] || { cat "$work/kvhost.out" >&2; return 1; }
  # The port file's first line: "ADDR:PORT extension...".
  KV_HOST_ORIGIN="http://$(head -n 1 "$work/port" | cut -d ' ' -f 1)"
}

# kv_start_lighttpd <work folder> <document root> <probe path> <first port>
# Starts lighttpd serving the folder on the first free loopback port from the given
# one on (of 100), and waits until the probe path answers. Sets KV_STATIC_URL (the
# origin, "http://127.0.0.1:<port>") and KV_STATIC_PID; answers 1 when it could not.
kv_start_lighttpd() {
  local work="$1" root="$2" probe="$3" first="$4" port pid
  KV_STATIC_URL=""
  for port in $(seq "$first" $((first + 99))); do
    cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$root"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd.log"
server.max-keep-alive-requests = 100000
server.max-fds = 16384
mimetype.assign = (".html" => "text/html", ".htm" => "text/html")
CONF
    lighttpd -D -f "$work/lighttpd.conf" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 40); do
      if curl -sf "http://127.0.0.1:$port$probe" -o /dev/null; then
        KV_STATIC_URL="http://127.0.0.1:$port"
        KV_STATIC_PID=$pid
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
  done
  return 1
}

# Reads wrk's report (run with --latency) and prints "requests/s|p50|p99", the count of
# answers that were not 2xx or 3xx after the requests per second when there were any.
kv_wrk_summary() {
  awk '/Requests\/sec:/ {rps=$2} /^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /Non-2xx/ {bad=$NF}
       END {if (bad != "") rps = rps " (" bad " non-2xx)"; printf "%s|%s|%s\n", rps, p50, p99}'
}

# kv_start_nginx <work folder> <document root> <probe path> <first port>
# Starts nginx (4 worker processes, no access log) serving the folder on the first free
# loopback port from the given one on (of 100), and waits until the probe path answers.
# Sets KV_STATIC_URL and KV_STATIC_PID (the master process); answers 1 when it could not.
kv_start_nginx() {
  local work="$1" root="$2" probe="$3" first="$4" port pid code
  KV_STATIC_URL=""
  mkdir -p "$work/nginx"
  for port in $(seq "$first" $((first + 99))); do
    cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
user $(id -un);
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  types { text/html htm html; text/css css; image/gif gif; image/png png; }
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$port;
    root $root;
  }
}
CONF
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 40); do
      code="$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$probe" || true)"
      if [[ "$code" == 200 ]]; then
        KV_STATIC_URL="http://127.0.0.1:$port"
        KV_STATIC_PID=$pid
        return 0
      fi
      if [[ "$code" != 000 ]] && kill -0 "$pid" 2>/dev/null; then
        # Ours answers, but not with the probe: another port will not help.
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        return 1
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  return 1
}

# kv_wrk_requests: reads wrk's report and prints the count of requests it completed.
kv_wrk_requests() {
  awk '/ requests in / {print $1}'
}

# kv_process_ids <pid>: the process and its children, comma-separated (for perf -p).
kv_process_ids() {
  local ids="$1" child
  for child in $(pgrep -P "$1" 2>/dev/null); do ids="$ids,$child"; done
  echo "$ids"
}
