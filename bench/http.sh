#!/usr/bin/env bash
# HTTP throughput against nginx, in one run, with the same load for both:
#  - a servlet's short text from the benchmark server (bench-server) against
#    nginx sending a file of the same size;
#  - static files of 1 KiB and 64 KiB, plain and gzip-compressed, over HTTP
#    and over TLS, from the ostrane program (its default servlet and file
#    cache) against nginx (gzip from precompressed .gz files, gzip_static).
# Prints requests per second of both and their ratio (ours / nginx) for each.
#
# The servers listen on the loopback, run one event loop (nginx one worker
# process; ours one reactor thread besides its request workers), write no
# access log and close a kept-alive connection after 100 requests, as the
# connector does. TLS: the same P-256 certificate, TLS 1.2 and 1.3, no session
# resumption on either side (the connector has no session cache or tickets).
#
# Settings (environment): BODY (bytes of the servlet's text, 13), DURATION
# (wrk -d, 10s), CONNECTIONS (wrk -c, 64), THREADS (wrk -t, 2),
# NGINX_WORKERS (1), PROCESSORS (our worker threads; the connector's default
# when unset).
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
ninja -C "$root/build/bench" bench-server ostrane >/dev/null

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
  for _ in $(seq 300); do
    if curl -skf -o /dev/null "$1"; then return 0; fi
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}

# Requests per second that wrk reaches on url, with the extra wrk options.
measure() {
  local url="$1"
  shift
  wrk -t"$threads" -c"$connections" -d"$duration" "$@" "$url" | tee "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ { print $2 }' "$work/wrk.out"
}

results=()
# Measures ours and nginx on the same path and records the line.
compare() {
  local what="$1" ours_url="$2" nginx_url="$3"
  shift 3
  local ours theirs
  ours="$(measure "$ours_url" "$@")"
  theirs="$(measure "$nginx_url" "$@")"
  results+=("$(awk -v w="$what" -v a="$ours" -v b="$theirs" \
    'BEGIN { printf "%-28s %12.0f %12.0f %7.2f", w, a, b, a / b }')")
}

# Content that compresses as text does, about 4 to 3.
make_file() {
  head -c "$2" /dev/urandom | base64 -w 76 >"$1"
  truncate -s "$2" "$1"
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost \
  -keyout "$work/server.key" -out "$work/server.pem" >/dev/null 2>&1

# nginx: the servlet's text as a file, and the static files with their
# precompressed copies.
mkdir -p "$work/html" "$work/temp"
head -c "$body" /dev/zero | tr '\0' 'x' >"$work/html/hello"
make_file "$work/html/1k.txt" 1024
make_file "$work/html/64k.txt" 65536
for f in 1k.txt 64k.txt; do gzip -6 -k -n "$work/html/$f"; done

nginx_port="$(free_port)"
nginx_tls_port="$(free_port)"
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
  sendfile on;
  gzip_static on;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_tickets off;
  ssl_session_cache off;
  server {
    listen 127.0.0.1:$nginx_port;
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $work/server.pem;
    ssl_certificate_key $work/server.key;
    root $work/html;
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=("$!")

# The benchmark server: one servlet.
servlet_port="$(free_port)"
"$root/build/bench/bench-server" "$servlet_port" "$body" $processors &
pids+=("$!")

# ostrane: a home of its own with the same files.
home="$work/home"
bash "$root/scripts/make-home.sh" "$home" >/dev/null
install -m 0755 "$root/build/bench/ostrane/src/ostrane" "$home/bin/ostrane"
cp "$work/html/1k.txt" "$work/html/64k.txt" "$home/webapps/ROOT/"
ours_port="$(free_port)"
ours_tls_port="$(free_port)"
processors_attribute=""
if [ -n "$processors" ]; then processors_attribute="processors=\"$processors\""; fi
cat >"$home/conf/server.xml" <<EOF
<Server>
  <Service>
    <Connector address="127.0.0.1" port="$ours_port" $processors_attribute />
    <Connector address="127.0.0.1" port="$ours_tls_port" Secure="true" $processors_attribute />
    <Engine defaultHost="localhost">
      <ErrorLogger directory="logs" fileName="error.log" />
      <Realm url="sqlite:///db/ostrane.db" />
      <Host name="localhost" appBase="webapps" certificate="$work/server.pem"
            certificateKey="$work/server.key">
        <Context path="" docBase="ROOT" />
        <Context path="/collector" docBase="collector" />
      </Host>
    </Engine>
  </Service>
</Server>
EOF
"$home/bin/ostrane" -i start >"$work/ostrane.out" 2>&1 &
pids+=("$!")

wait_for "http://127.0.0.1:$nginx_port/hello"
wait_for "http://127.0.0.1:$servlet_port/hello"
wait_for "http://127.0.0.1:$ours_port/1k.txt"
wait_for "https://localhost:$ours_tls_port/1k.txt"
wait_for "https://localhost:$nginx_tls_port/1k.txt"

# Both must answer the gzip requests compressed where they compress.
for url in "http://127.0.0.1:$ours_port/64k.txt" "http://127.0.0.1:$nginx_port/64k.txt"; do
  if ! curl -s -o /dev/null -D - -H 'Accept-Encoding: gzip' "$url" |
    grep -qi '^content-encoding: gzip'; then
    echo "no gzip answer from $url" >&2
    exit 1
  fi
done

compare "servlet ${body} B http" "http://127.0.0.1:$servlet_port/hello" \
  "http://127.0.0.1:$nginx_port/hello"
for scheme in http https; do
  if [ "$scheme" = http ]; then
    ours="http://127.0.0.1:$ours_port"
    theirs="http://127.0.0.1:$nginx_port"
  else
    ours="https://localhost:$ours_tls_port"
    theirs="https://localhost:$nginx_tls_port"
  fi
  for file in 1k.txt 64k.txt; do
    size="${file%.txt}"
    size="${size%k} KiB"
    compare "static $size $scheme plain" "$ours/$file" "$theirs/$file"
    compare "static $size $scheme gzip" "$ours/$file" "$theirs/$file" -H 'Accept-Encoding: gzip'
  done
done

printf '%-28s %12s %12s %7s\n' "" "ours req/s" "nginx req/s" "ratio"
for line in "${results[@]}"; do echo "$line"; done
