#!/usr/bin/env bash
# Records examples/capture/sample.pcap: tcpdump on loopback while
# examples/capture/traffic.py runs the official openai client against a local
# fake server and a JSON-RPC tool exchange. Needs root (or CAP_NET_RAW) and
# tcpdump; the committed capture makes re-running this optional.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-examples/capture/sample.pcap}
command -v tcpdump >/dev/null || { echo "tcpdump is missing (apt-get install tcpdump)" >&2; exit 1; }

coproc TRAFFIC { python3 examples/capture/traffic.py; }
read -r http_port tool_port <&"${TRAFFIC[0]}"
tcpdump -i lo -s 0 -U -w "$out" "tcp port $http_port or tcp port $tool_port" 2>/tmp/tcpdump.$$ &
dump=$!
# tcpdump says "listening on" once the capture is armed.
for _ in $(seq 50); do grep -q "listening on" /tmp/tcpdump.$$ && break; sleep 0.1; done
echo go >&"${TRAFFIC[1]}"
wait "$TRAFFIC_PID"
sleep 0.5
kill -INT "$dump"; wait "$dump" || true
rm -f /tmp/tcpdump.$$
echo "wrote $out ($(stat -c %s "$out") bytes)"
