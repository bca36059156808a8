#!/usr/bin/env bash
# The main job: set up, build, and trace an agent; then walk captured traffic
# through the module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/env.sh
python3 -m pip install -q --disable-pip-version-check --root-user-action=ignore \
  -r examples/agent/requirements.txt

# A sample agent (the official openai client, plain and streamed, and a stdio
# MCP tool server) traced by `nimbet run` against a local TLS stand-in for the
# provider: no internet, no API key. With no OTLP endpoint configured, the
# spans go into a folder, and the table of captured calls to stderr.
demo=build/demo
rm -rf "$demo/traces"
mkdir -p "$demo"
python3 examples/agent/mock_provider.py "$demo" --until-killed > "$demo/port" &
provider=$!
trap 'kill $provider 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$demo/port" ] && break; sleep 0.1; done
[ -s "$demo/port" ] || { echo "demo.sh: the local provider did not start" >&2; exit 1; }
OPENAI_API_KEY=sk-demo-not-a-real-key-0123456789 \
OPENAI_BASE_URL="https://localhost:$(cat "$demo/port")/v1" \
SSL_CERT_FILE="$demo/cert.pem" \
  python3 -m nimbet_sdk run --out "$demo/traces" -- python3 examples/agent/agent.py
echo "--- the spans, as a tracing backend would get them:"
python3 examples/agent/show_traces.py "$demo/traces"

# The road through the native core on captured bytes, step by step.
python3 examples/demo.py
# A real capture (the openai client and a JSON-RPC tool server on loopback),
# reassembled and parsed by the inspector.
python3 -m nimbet_sdk.inspect replay examples/capture/sample.pcap
