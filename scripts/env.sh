# Sourced by the scripts (from the project root): the Python environment they
# install into and run from. An active virtual environment is used as it is;
# otherwise the project's own .venv, which scripts/setup.sh creates with the
# python3 it finds on PATH. Debian's system Python refuses pip installs
# (PEP 668), so nothing is ever installed outside a virtual environment.
if [ -z "${VIRTUAL_ENV:-}" ] && [ -x .venv/bin/python3 ]; then
  export VIRTUAL_ENV="$PWD/.venv"
  export PATH="$VIRTUAL_ENV/bin:$PATH"
  unset PYTHONHOME
fi
