#!/usr/bin/env bash
# The alert-road benchmarks, each printed with its reference from the same run:
#   1. webhook intake: keep-alive POSTs from wrk (4 threads, 128 connections)
#      against bench_alert_road, against nginx answering 200 on another
#      loopback port and, when given, against the bench_alert_road of other
#      builds (earlier commits), in rounds that take turns;
#   2. alert-to-order latency with 1 and 10 following accounts, and
#   3. connections opened to the exchange for 100 alerts (bench_alert_latency).
#
#   bench/run_alert_road.sh BUILD_DIR [seconds per wrk run] [REFERENCE_BUILD_DIR...]
#
# BUILD_DIR is a build with -DKORVEX_BENCH=ON (Release for real figures).
# ROUNDS (default 3) sets the intake's rounds. Installs wrk and nginx first
# when missing; nginx's own service is left disabled and stopped (port 80 is
# the webhook's).
set -euo pipefail
BUILD="$(cd "${1:?usage: $0 BUILD_DIR [seconds] [REFERENCE_BUILD_DIR...]}" && pwd)"
SECONDS_PER_RUN="${2:-10}"
REFERENCE_DRIVERS=()
for reference in "${@:3}"; do
  REFERENCE_DRIVERS+=("$(cd "$reference" && pwd)/bench/bench_alert_road")
  [ -x "${REFERENCE_DRIVERS[-1]}" ] || { echo "missing ${REFERENCE_DRIVERS[-1]}" >&2; exit 1; }
done
ROUNDS="${ROUNDS:-3}"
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

start_driver() {  # driver name: sets STARTED_PORT once it listens (no subshell: PIDS must keep it)
  cp "$WORK/pexor.DB" "$WORK/$2.DB"
  # Nothing listens on the discard port: no alert of this run may reach it.
  KORVEX_OKX_BASE_URL="http://127.0.0.1:9" KORVEX_DINGTALK_BASE_URL="http://127.0.0.1:9" \
  XDG_CONFIG_HOME="$WORK/config" \
    "$1" --db "$WORK/$2.DB" --port 0 --address 127.0.0.1 --quiet > "$WORK/$2.out" 2> "$WORK/$2.err" &
  PIDS+=($!)
  local port=""
  for _ in $(seq 100); do
    port="$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$WORK/$2.out")"
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "$1 did not start:" >&2; cat "$WORK/$2.err" >&2; exit 1; }
  STARTED_PORT="$port"
}
# The servers wrk runs against, each with its port: nginx, this build, the
# reference builds (named by their folder as given).
TARGETS=(nginx korvex)
declare -A PORT_OF=([nginx]="$NGINX_PORT")
start_driver "$DRIVER" korvex
PORT_OF[korvex]="$STARTED_PORT"
for i in "${!REFERENCE_DRIVERS[@]}"; do
  name="$(dirname "$(dirname "${REFERENCE_DRIVERS[$i]}")")"
  start_driver "${REFERENCE_DRIVERS[$i]}" "ref$i"
  TARGETS+=("$name")
  PORT_OF[$name]="$STARTED_PORT"
done
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null && break
  sleep 0.1
done

THREADS=4
CONNECTIONS=128
run_wrk() {  # url -> "requests/s p99_ms"
  local out
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${SECONDS_PER_RUN}s" --latency -s "$WORK/post.lua" "$1")"
  echo "$out" >&2
  local rate p99
  rate="$(echo "$out" | awk '/^Requests\/sec:/ {print $2}')"
  p99="$(echo "$out" | awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}')"
  echo "$rate $p99"
}

echo "== webhook intake: wrk -t$THREADS -c$CONNECTIONS keep-alive POST, ${SECONDS_PER_RUN}s each, $ROUNDS rounds"
: > "$WORK/rates"
for round in $(seq "$ROUNDS"); do
  # The servers take turns, so a busy moment of the machine falls on each.
  for target in "${TARGETS[@]}"; do
    read -r rate p99 < <(run_wrk "http://127.0.0.1:${PORT_OF[$target]}/" 2>"$WORK/wrk-$round.txt")
    echo "$target $rate $p99" >> "$WORK/rates"
    printf "round %d %-28s %10.0f POST/s   p99 %7.3f ms\n" "$round" "$target" "$rate" "$p99"
  done
done
awk '{rate[$1] += $2; p99[$1] += $3; n[$1]++}
END {
  for (t in n) { rate[t] /= n[t]; p99[t] /= n[t] }
  printf "listener : %10.0f answered POST/s   p99 %7.3f ms   (mean of the rounds)\n", rate["korvex"], p99["korvex"]
  printf "nginx    : %10.0f answered POST/s   p99 %7.3f ms   (reference)\n", rate["nginx"], p99["nginx"]
  r = rate["korvex"] / rate["nginx"]
  printf "ratio    : %.2f of nginx (target >= 0.50): %s\n", r, (r >= 0.5 ? "met" : "MISSED")
  for (t in n) {
    if (t == "korvex" || t == "nginx") continue
    printf "%s: %10.0f answered POST/s   p99 %7.3f ms; the listener is %.2f of it\n", t, rate[t], p99[t],
           rate["korvex"] / rate[t]
  }
}' "$WORK/rates"

# --- 2 and 3. Alert-to-order latency and exchange connections -----------------
echo
"$LATENCY"
