#!/usr/bin/env bash
# The main job: set up, build, and walk captured traffic through the module.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
python3 examples/demo.py
