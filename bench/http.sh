#!/usr/bin/env bash
# HTTP throughput of the connector against nginx, in one run: wrk asks the
# benchmark server for a servlet's short text, then nginx for a file of the
# same size, with the same load; prints both requests per second and their
# ratio (ours / nginx).
#
# Both servers listen on the loopback, run one event loop (nginx one worker
# process; the connector one reactor thread besides its request workers),
# write no access log and close a kept-alive connection after 100 requests,
# as the connector does.
#
# Settings (environment): BODY (bytes, 13), DURATION (wrk -d, 10s),
# CONNECTIONS (wrk -c, 64), THREADS (wrk -t, 2), NGINX_WORKERS (1),
# PROCESSORS (the connector's worker threads; its default when unset).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
body="${BODY:-13}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"
workers="${NGINX_WORKERS:-1}"
processors="${PROCESSORS:-}"

bash "$root/scripts/install-deps.sh" --bench
cmake -S "$root/bench" -B "$root/build/bench" -G Ninja >/dev/null
ninja -C "$root/build/bench" bench-server >/dev/null

work="$(mktemp -d /tmp/ostrane-bench.XXXXXX)"
# nginx started as root serves files as an unprivileged user.
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {
  for _ in $(seq 100); do
    if curl -sf -o /dev/null "$1"; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}

# Requests per second that wrk reaches on url.
measure() {
  wrk -t"$threads" -c"$connections" -d"$duration" "$1" | tee "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out"
}

ours_port="$(free_port)"
"$root/build/bench/bench-server" "$ours_port" "$body" $processors &
pids+=("$!")

nginx_port="$(free_port)"
mkdir -p "$work/html" "$work/temp"
head -c "$body" /dev/zero | tr '\0' 'x' >"$work/html/hello"
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100;
  client_body_temp_path $work/temp;
  proxy_temp_path $work/temp;
  fastcgi_temp_path $work/temp;
  uwsgi_temp_path $work/temp;
  scgi_temp_path $work/temp;
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/html;
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")

wait_for "http://127.0.0.1:$ours_port/hello"
wait_for "http://127.0.0.1:$nginx_port/hello"

ours="$(measure "http://127.0.0.1:$ours_port/hello")"
theirs="$(measure "http://127.0.0.1:$nginx_port/hello")"

echo "connector: $ours requests/s"
echo "nginx:     $theirs requests/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "ratio:     %.2f\n", a / b }'
