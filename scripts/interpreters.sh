#!/usr/bin/env bash
# The repaired abi3 wheel (build/dist/repaired, from scripts/setup.sh) on
# every CPython from 3.10 to 3.13 this machine has: per interpreter a fresh
# virtual environment in build/interpreters/3.X with the wheel and pytest,
# an import under -W error, the module-surface tests and one quick pass
# through every face (tests/test_faces.py). Interpreters are looked for on
# PATH (python3.X) and among pyenv's versions; a missing one is skipped with
# a line saying so, never a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
wheel=$(ls build/dist/repaired/nimbet_native-*.whl 2>/dev/null | tail -1)
[ -n "$wheel" ] || { echo "interpreters.sh: no repaired wheel (run scripts/setup.sh)" >&2; exit 1; }
pytest_pin=$(grep -E '^pytest==' tests/requirements.txt)

find_python() {  # minor version -> path of a working interpreter
  local v=$1 candidates=() c
  # pyenv's builds first: the main suite already ran on the project's own.
  if command -v pyenv >/dev/null; then
    candidates+=($(ls -d "$(pyenv root)"/versions/"$v".*/bin/"python$v" 2>/dev/null | sort -rV))
  fi
  candidates+=("$(command -v "python$v" || true)")
  for c in "${candidates[@]}"; do
    # A pyenv shim for a version that is not selected exists but fails.
    [ -n "$c" ] && "$c" -c 'import sys, venv, ensurepip; print(sys.executable)' 2>/dev/null && return 0
  done
  return 1
}

tested=()
for v in 3.10 3.11 3.12 3.13; do
  if ! py=$(find_python $v); then
    echo "CPython $v: not on this machine, skipped"
    continue
  fi
  env=build/interpreters/$v
  rm -rf "$env"
  "$py" -m venv "$env"
  "$env/bin/python" -m pip install -q --disable-pip-version-check --root-user-action=ignore \
    "$pytest_pin" "$wheel"
  version=$("$env/bin/python" -c 'import platform; print(platform.python_version())')
  echo "CPython $version ($py): import under -W error, module surface, every face"
  "$env/bin/python" -W error -c 'import nimbet_sdk._nimbet_native as m, nimbet_sdk.inspect; m.protocol; m.codec'
  # From inside the environment's folder, so the import is the installed wheel.
  (cd "$env" && bin/python -m pytest -q -p no:cacheprovider \
     ../../../tests/test_module.py ../../../tests/test_limits.py ../../../tests/test_faces.py)
  tested+=("$version")
done
echo "the wheel was tested on CPython ${tested[*]:-(none)}"
