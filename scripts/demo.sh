#!/usr/bin/env bash
# The main job: set up, build, and walk captured traffic through the module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
source scripts/env.sh
python3 examples/demo.py
# A real capture (the openai client and a JSON-RPC tool server on loopback),
# reassembled and parsed by the inspector.
python3 -m nimbet_sdk.inspect replay examples/capture/sample.pcap
