#!/usr/bin/env bash
# HTTP throughput and idle memory against nginx, in one run, with the same
# load for both, at equal cores:
#  - pinned: ours (taskset) and nginx (taskset, worker_processes equal to the
#    core count, one worker per core) on the cores CORES, wrk on the others;
#  - unpinned: ours with its defaults against nginx's worker_processes auto,
#    wrk with THREADS threads.
# Rows of both:
#  - static files of 1 KiB and 64 KiB, plain and gzip-compressed, over HTTP
#    and TLS, from the ostrane program (its default servlet and file cache)
#    against nginx (gzip from precompressed .gz files, gzip_static);
#  - a server page of 13 bytes of static text (hello.csp) against nginx
#    sending a file of the same bytes (hello.txt), over HTTP and TLS;
#  - the benchmark server's servlet (bench-server) sending the same bytes;
#  - new TLS connections per second: one request per connection
#    (Connection: close) for the file hello.txt from both.
# Then resident memory per idle keep-alive connection, unpinned: IDLE
# connections each make one request and stay open (bench/idle.py), and the
# growth of our process's resident memory, or of nginx's worker processes
# together, is divided by their number.
# Prints one table: what, ours, nginx and the ratio ours / nginx; medians of
# RUNS runs, ours and nginx alternated, when RUNS is more than 1.
#
# The servers listen on the loopback, write no access log and close a
# kept-alive connection after 100 requests, as the connector does. TLS: the
# same P-256 certificate, TLS 1.2 and 1.3, no session resumption on either
# side (the connector has no session cache or tickets).
#
# Settings (environment): CORES (taskset list of the pinned cores, 0,1),
# WRK_CORES (wrk's cores when pinned; the others this script may run on),
# DURATION (wrk -d, 10s), CONNECTIONS (wrk -c, 64), THREADS (wrk -t when
# unpinned, one per CPU this script may run on: with 4 of 8, wrk itself was
# the limit of the 64 KiB rows), RUNS (1), IDLE (idle connections, 10000),
# BODY (bytes of the page, the servlet's text and nginx's file, 13),
# PROCESSORS (our worker threads; the connector's default when unset).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
body="${BODY:-13}"
cores="${CORES:-0,1}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-$(nproc)}"
runs="${RUNS:-1}"
idle="${IDLE:-10000}"
processors="${PROCESSORS:-}"

# A taskset list ("0,2-3") as its cores, one per line.
expand_cores() {
  python3 -c '
import sys
for part in sys.argv[1].split(","):
    first, _, last = part.partition("-")
    print(*range(int(first), int(last or first) + 1), sep="\n")' "$1"
}
mapfile -t core_list < <(expand_cores "$cores")
core_count="${#core_list[@]}"
if [ -n "${WRK_CORES:-}" ]; then
  wrk_cores="$WRK_CORES"
else
  wrk_cores="$(python3 -c '
import os, sys
pinned = {int(c) for c in sys.argv[1:]}
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0) - pinned)))' "${core_list[@]}")"
fi
if [ -z "$wrk_cores" ]; then
  echo "http.sh: no cores are left for wrk beside CORES=$cores" >&2
  exit 1
fi
mapfile -t wrk_core_list < <(expand_cores "$wrk_cores")
# A wrk thread per core, but each needs a connection of its own.
wrk_t_pinned="${#wrk_core_list[@]}"
if [ "$wrk_t_pinned" -gt "$connections" ]; then wrk_t_pinned="$connections"; fi
# nginx's worker_cpu_affinity: one worker per pinned core, each a bit mask.
affinity=""
width=$(printf '%s\n' "${core_list[@]}" | sort -n | tail -1)
for core in "${core_list[@]}"; do
  mask=""
  for bit in $(seq "$width" -1 0); do
    if [ "$bit" -eq "$core" ]; then mask+=1; else mask+=0; fi
  done
  affinity+=" $mask"
done

# Descriptors for the idle connections on both ends, and some to spare.
descriptors=$((idle + 2048))
if [ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt "$descriptors" ]; then
  echo "http.sh: $idle idle connections need $descriptors open files; the hard limit is" \
    "$(ulimit -Hn)" >&2
  exit 1
fi
ulimit -Sn "$descriptors"

bash "$root/scripts/install-deps.sh" --bench
cmake -S "$root/bench" -B "$root/build/bench" -G Ninja >/dev/null
ninja -C "$root/build/bench" bench-server ostrane >/dev/null

work="$(mktemp -d /tmp/ostrane-bench.XXXXXX)"
# nginx started as root serves files as an unprivileged user.
chmod 755 "$work"
pids=()

# True while the process runs (a zombie has ended).
alive() {
  [ -e "/proc/$1" ] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}

# Ends a server this script started, by force after ten seconds.
stop() {
  local pid="$1"
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    alive "$pid" || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local kept=()
  for other in "${pids[@]}"; do [ "$other" = "$pid" ] || kept+=("$other"); done
  pids=("${kept[@]}")
}

cleanup() {
  for pid in "${pids[@]}"; do stop "$pid"; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {
  for _ in $(seq 300); do
    if curl -skf -o /dev/null "$1"; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $1" >&2
  tail -20 "$work"/*.out "$work/error.log" "$home/logs/error.log" >&2 2>/dev/null || true
  exit 1
}

# Requests per second that wrk reaches on url, with the extra wrk options;
# wrk runs on wrk_pin. Errors that wrk counted go to the notes under the
# table.
measure() {
  local url="$1"
  shift
  "${wrk_pin[@]}" wrk -t"$wrk_t" -c"$connections" -d"$duration" "$@" "$url" |
    tee "$work/wrk.out" >&2
  if grep -q -e '^  Socket errors' -e '^  Non-2xx' "$work/wrk.out"; then
    echo "$url:$(grep -h -e '^  Socket errors' -e '^  Non-2xx' "$work/wrk.out" | tr -s ' ')" \
      >>"$work/notes"
  fi
  awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out"
}

median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

results=()
# Records a line of the table from the figures of ours and of nginx.
record() {
  local what="$1" ours="$2" theirs="$3" format="$4"
  results+=("$(awk -v w="$what" -v a="$ours" -v b="$theirs" -v f="$format" \
    'BEGIN { printf "%-40s " f " " f " %7.2f", w, a, b, (b > 0 ? a / b : 0) }')")
}

# Measures ours and nginx on the same load, alternated, RUNS times.
compare() {
  local what="$1" ours_url="$2" nginx_url="$3"
  shift 3
  local ours=() theirs=()
  for _ in $(seq "$runs"); do
    ours+=("$(measure "$ours_url" "$@")")
    theirs+=("$(measure "$nginx_url" "$@")")
  done
  record "$what" "$(median "${ours[@]}")" "$(median "${theirs[@]}")" "%12.0f"
}

# Content that compresses as text does, about 4 to 3.
make_file() {
  head -c "$2" /dev/urandom | base64 -w 76 >"$1"
  truncate -s "$2" "$1"
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$work/server.key" -out "$work/server.pem" >/dev/null 2>&1

# nginx: the page's text as a file, and the static files with their
# precompressed copies.
mkdir -p "$work/html" "$work/temp"
head -c "$body" /dev/zero | tr '\0' 'x' >"$work/html/hello.txt"
make_file "$work/html/1k.txt" 1024
make_file "$work/html/64k.txt" 65536
for f in 1k.txt 64k.txt; do gzip -6 -k -n "$work/html/$f"; done

# ostrane: a home of its own with the same files, and the text as a page, in
# an application of their own: the shipped ROOT asks for a signed-in session.
home="$work/home"
bash "$root/scripts/make-home.sh" "$home" >/dev/null
install -m 0755 "$root/build/bench/ostrane/src/ostrane" "$home/bin/ostrane"
# Past the first run's welcome, as any server is after its first sign-in:
# until then every request is checked for it on a worker.
sqlite3 "$home/db/ostrane.db" "UPDATE ostrane SET welcome=0;"
mkdir "$home/webapps/bench"
cp "$work/html/1k.txt" "$work/html/64k.txt" "$work/html/hello.txt" "$home/webapps/bench/"
cp "$work/html/hello.txt" "$home/webapps/bench/hello.csp"

# Starts nginx, on the pinned cores with one worker each or unpinned with
# worker_processes auto; sets nginx_pid, nginx_http and nginx_https.
start_nginx() {
  local pin=() processes=auto cpu_affinity=""
  if [ "$1" = pinned ]; then
    pin=(taskset -c "$cores")
    processes="$core_count"
    cpu_affinity="worker_cpu_affinity$affinity;"
  fi
  local port tls_port
  port="$(free_port)"
  tls_port="$(free_port)"
  cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes $processes;
$cpu_affinity
worker_rlimit_nofile $descriptors;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections $descriptors; }
http {
  access_log off;
  keepalive_requests 100;
  client_body_temp_path $work/temp;
  proxy_temp_path $work/temp;
  fastcgi_temp_path $work/temp;
  uwsgi_temp_path $work/temp;
  scgi_temp_path $work/temp;
  default_type text/plain;
  sendfile on;
  gzip_static on;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_tickets off;
  ssl_session_cache off;
  server {
    listen 127.0.0.1:$port;
    listen 127.0.0.1:$tls_port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/html;
  }
}
EOF
  "${pin[@]}" nginx -c "$work/nginx.conf" -p "$work" >"$work/nginx.out" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  nginx_http="http://127.0.0.1:$port"
  nginx_https="https://localhost:$tls_port"
  wait_for "$nginx_http/hello.txt"
  wait_for "$nginx_https/hello.txt"
}

# Starts the ostrane program, pinned or unpinned; sets ours_pid, ours_http and
# ours_https.
start_ours() {
  local pin=()
  if [ "$1" = pinned ]; then pin=(taskset -c "$cores"); fi
  local port tls_port processors_attribute=""
  port="$(free_port)"
  tls_port="$(free_port)"
  if [ -n "$processors" ]; then processors_attribute="processors=\"$processors\""; fi
  cat >"$home/conf/server.xml" <<EOF
<Server>
  <Service>
    <Connector address="127.0.0.1" port="$port" $processors_attribute />
    <Connector address="127.0.0.1" port="$tls_port" Secure="true" $processors_attribute />
    <Engine defaultHost="localhost">
      <ErrorLogger directory="logs" fileName="error.log" />
      <Realm url="sqlite:///db/ostrane.db" />
      <Host name="localhost" appBase="webapps" certificate="$work/server.pem"
            certificateKey="$work/server.key">
        <Context path="" docBase="bench" />
        <Context path="/collector" docBase="collector" />
      </Host>
    </Engine>
  </Service>
</Server>
EOF
  # -n: descriptors for the idle connections (the default is 4096).
  "${pin[@]}" "$home/bin/ostrane" -i -n "$descriptors" start >"$work/ostrane.out" 2>&1 &
  ours_pid=$!
  pids+=("$ours_pid")
  ours_http="http://127.0.0.1:$port"
  ours_https="https://localhost:$tls_port"
  wait_for "$ours_http/hello.csp"
  wait_for "$ours_https/hello.csp"
}

# Starts the benchmark server, pinned or unpinned; sets servlet_pid and
# servlet_http.
start_servlet() {
  local pin=()
  if [ "$1" = pinned ]; then pin=(taskset -c "$cores"); fi
  local port
  port="$(free_port)"
  "${pin[@]}" "$root/build/bench/bench-server" "$port" "$body" ${processors:+"$processors"} \
    >"$work/bench-server.out" 2>&1 &
  servlet_pid=$!
  pids+=("$servlet_pid")
  servlet_http="http://127.0.0.1:$port"
  wait_for "$servlet_http/hello"
}

# Every throughput row, with the servers started as mode says.
throughput() {
  local mode="$1" label
  if [ "$mode" = pinned ]; then
    label="pinned"
    wrk_pin=(taskset -c "$wrk_cores")
    wrk_t="$wrk_t_pinned"
  else
    label="unpinned"
    wrk_pin=()
    wrk_t="$threads"
  fi
  start_nginx "$mode"
  start_ours "$mode"
  start_servlet "$mode"

  # The page must be the same bytes as nginx's file.
  if ! curl -sf "$ours_http/hello.csp" | cmp -s - "$work/html/hello.txt"; then
    echo "$ours_http/hello.csp does not answer the text of hello.txt" >&2
    exit 1
  fi
  # Both must answer the gzip requests compressed where they compress.
  for url in "$ours_http/64k.txt" "$nginx_http/64k.txt"; do
    if ! curl -s -o /dev/null -D - -H 'Accept-Encoding: gzip' "$url" |
      grep -qi '^content-encoding: gzip'; then
      echo "no gzip answer from $url" >&2
      exit 1
    fi
  done

  compare "$label servlet $body B http" "$servlet_http/hello" "$nginx_http/hello.txt"
  local scheme ours_base theirs_base file size
  for scheme in http https; do
    if [ "$scheme" = http ]; then
      ours_base="$ours_http"
      theirs_base="$nginx_http"
    else
      ours_base="$ours_https"
      theirs_base="$nginx_https"
    fi
    compare "$label page $body B $scheme" "$ours_base/hello.csp" "$theirs_base/hello.txt"
    for file in 1k.txt 64k.txt; do
      size="${file%.txt}"
      size="${size%k} KiB"
      compare "$label static $size $scheme plain" "$ours_base/$file" "$theirs_base/$file"
      compare "$label static $size $scheme gzip" "$ours_base/$file" "$theirs_base/$file" \
        -H 'Accept-Encoding: gzip'
    done
  done
  compare "$label TLS new connections/s" "$ours_https/hello.txt" "$nginx_https/hello.txt" \
    -H 'Connection: close'

  stop "$servlet_pid"
  stop "$ours_pid"
  stop "$nginx_pid"
}

# KiB of resident memory per idle connection of the server pids.
idle_memory() {
  local url="$1"
  shift
  local arguments=()
  for pid in "$@"; do arguments+=(--pid "$pid"); done
  python3 "$root/bench/idle.py" "${arguments[@]}" --url "$url" --connections "$idle" |
    awk '/^KiB-per-connection/ { print $2 }'
}

# Idle memory on freshly started servers, so that neither reuses what
# earlier loads left in its heap.
memory() {
  local ours=() theirs=()
  for _ in $(seq "$runs"); do
    start_ours unpinned
    ours+=("$(idle_memory "$ours_http/hello.txt" "$ours_pid")")
    stop "$ours_pid"
    start_nginx unpinned
    # Every worker must count, and auto starts one per online CPU.
    local workers=()
    for _ in $(seq 100); do
      read -r -a workers <"/proc/$nginx_pid/task/$nginx_pid/children" || true
      [ "${#workers[@]}" -ge "$(getconf _NPROCESSORS_ONLN)" ] && break
      sleep 0.1
    done
    theirs+=("$(idle_memory "$nginx_http/hello.txt" "${workers[@]}")")
    stop "$nginx_pid"
  done
  record "unpinned idle connection KiB ($idle)" "$(median "${ours[@]}")" \
    "$(median "${theirs[@]}")" "%12.2f"
}

throughput pinned
throughput unpinned
memory

echo
echo "ours against nginx $(nginx -v 2>&1 | sed 's|.*nginx/||'), requests per second:" \
  "wrk -c$connections -d$duration, $([ "$runs" -gt 1 ] &&
    echo "medians of $runs runs, ours and nginx alternated" || echo "one run")"
echo "pinned rows: ours and nginx (worker_processes $core_count, worker_cpu_affinity) on" \
  "cores $cores; wrk -t$wrk_t_pinned on cores $wrk_cores"
echo "unpinned rows: ours with its defaults, nginx worker_processes auto; wrk -t$threads"
echo "TLS new connections/s: one request per connection, no session resumption"
echo "idle connection: resident KiB per idle keep-alive connection, $idle of them at once"
printf '%-40s %12s %12s %7s\n' "" "ours" "nginx" "ratio"
for line in "${results[@]}"; do echo "$line"; done
if [ -s "$work/notes" ]; then sed 's/^/wrk errors: /' "$work/notes"; fi
