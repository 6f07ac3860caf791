#!/usr/bin/env bash
# The alert-road benchmarks, each printed with its reference from the same run:
#   1. webhook intake: keep-alive POSTs from wrk against bench_alert_road, and
#      against nginx answering 200 on another loopback port;
#   2. alert-to-order latency with 1 and 10 following accounts, and
#   3. connections opened to the exchange for 100 alerts (bench_alert_latency).
#
#   bench/run_alert_road.sh BUILD_DIR [seconds per wrk run]
#
# BUILD_DIR is a build with -DKORVEX_BENCH=ON (Release for real figures).
# Installs wrk and nginx first when missing; nginx's own service is left
# disabled and stopped (port 80 is the webhook's).
set -euo pipefail
BUILD="$(cd "${1:?usage: $0 BUILD_DIR [seconds]}" && pwd)"
SECONDS_PER_RUN="${2:-10}"
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
bash "$ROOT/tools/deps.sh" bench
DRIVER="$BUILD/bench/bench_alert_road"
LATENCY="$BUILD/bench/bench_alert_latency"
for exe in "$DRIVER" "$LATENCY"; do
  [ -x "$exe" ] || { echo "missing $exe (build with -DKORVEX_BENCH=ON)" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk is missing (tools/deps.sh bench)" >&2; exit 1; }
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$NGINX" ] || { echo "nginx is missing (nginx-light, tools/deps.sh bench)" >&2; exit 1; }

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {  # a loopback port nothing answers on
  local port
  for _ in $(seq 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  echo "no free port found" >&2
  return 1
}

# --- 1. Webhook intake -------------------------------------------------------

# A database with one account and one task; the intake alerts name another
# task, so they are taken in, parsed and dropped without reaching the exchange.
sqlite3 "$WORK/pexor.DB" < "$ROOT/resources/schema.sql"
sqlite3 "$WORK/pexor.DB" <<'SQL'
INSERT INTO "user" (name, apikey, PASSPHRASE, Skey, ddapi, documentary, password)
  VALUES ('bench', 'bench-key', 'bench-pass', 'bench-secret', '', 'BTC-USDT-SWAP', 'bench-task');
INSERT INTO "transaction" (jiaoyi, password, notes, "index", profit, signal, commission)
  VALUES ('BTC-USDT-SWAP', 'bench-task', '', '1', '0', '', '0');
SQL

cat > "$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/plain; charset=utf-8"
wrk.body = '{"robot_id":"not-a-task","ticker":"BTC-USDT-SWAP","trade_qty":"0.01","trade_usdt":"",' ..
           '"order_action":"long","order_price":"30000","exchange":"0","takeprofit":"1",' ..
           '"TakeProfitRatio":"1.02","Stoplossratio":"0.98","callbackSpread":"0","callbackRatio":"0",' ..
           '"BillingRules":"1","ordType":"market","tdMode":"cross","Protect":"2","time":"2026-01-01T00:00:00Z"}'
LUA

NGINX_PORT="$(free_port)"
mkdir -p "$WORK/nginx/logs"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/body;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { return 200; }
  }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" -e "$WORK/nginx/error.log" &
PIDS+=($!)

# Nothing listens on the discard port: no alert of this run may reach it.
KORVEX_OKX_BASE_URL="http://127.0.0.1:9" KORVEX_DINGTALK_BASE_URL="http://127.0.0.1:9" \
XDG_CONFIG_HOME="$WORK/config" \
  "$DRIVER" --db "$WORK/pexor.DB" --port 0 --address 127.0.0.1 --quiet > "$WORK/driver.out" 2> "$WORK/driver.err" &
PIDS+=($!)

DRIVER_PORT=""
for _ in $(seq 100); do
  DRIVER_PORT="$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$WORK/driver.out")"
  [ -n "$DRIVER_PORT" ] && break
  sleep 0.1
done
[ -n "$DRIVER_PORT" ] || { echo "bench_alert_road did not start:" >&2; cat "$WORK/driver.err" >&2; exit 1; }
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null && break
  sleep 0.1
done

THREADS=2
CONNECTIONS=64
run_wrk() {  # url -> "requests/s p99_ms"
  local out
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency -s "$WORK/post.lua" "$1")"
  echo "$out" >&2
  local rate p99
  rate="$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')"
  p99="$(echo "$out" | awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}')"
  echo "$rate $p99"
}

echo "== webhook intake: wrk -t$THREADS -c$CONNECTIONS keep-alive POST, ${SECONDS_PER_RUN}s each"
read -r NGINX_RATE NGINX_P99 < <(run_wrk "http://127.0.0.1:$NGINX_PORT/" 2>"$WORK/wrk-nginx.txt")
read -r KORVEX_RATE KORVEX_P99 < <(run_wrk "http://127.0.0.1:$DRIVER_PORT/" 2>"$WORK/wrk-korvex.txt")
awk -v kr="$KORVEX_RATE" -v kp="$KORVEX_P99" -v nr="$NGINX_RATE" -v np="$NGINX_P99" 'BEGIN {
  printf "listener: %10.0f answered POST/s   p99 %7.3f ms\n", kr, kp
  printf "nginx   : %10.0f answered POST/s   p99 %7.3f ms   (reference)\n", nr, np
  printf "ratio   : %.2f of nginx (target >= 0.50): %s\n", kr / nr, (kr / nr >= 0.5 ? "met" : "MISSED")
}'

# --- 2 and 3. Alert-to-order latency and exchange connections -----------------
echo
"$LATENCY"
