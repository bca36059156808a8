"""`python -m nimbet_sdk run [--otlp URL] [--pii mask|off] [--out DIR] [--] COMMAND [ARGS...]`

Runs COMMAND with capture installed in it and exits with its status: the
command replaces this process (its pid, signals and exit status are the
command's own), and every Python process it starts with the same
environment captures too, through a `sitecustomize` on PYTHONPATH.
"""
from __future__ import annotations

import argparse
import os
import secrets
import sys
import tempfile

from nimbet_sdk import _config
from nimbet_sdk.capture import ENV_SUMMARY_CLAIM

_BOOTSTRAP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_bootstrap")
# The shell's statuses for a command that cannot be run.
EXIT_NOT_EXECUTABLE, EXIT_NOT_FOUND = 126, 127


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="nimbet", description="Trace an agent: every LLM and tool call it makes becomes an "
                                   "OpenTelemetry GenAI span, with no change to its code.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    run = commands.add_parser(
        "run", help="run a command with capture installed",
        description="Run COMMAND with capture installed in it and in the Python processes it "
                    "starts; exits with COMMAND's status. Without --otlp (or an "
                    "OTEL_EXPORTER_OTLP_* variable) the spans are written to ./nimbet-traces. "
                    "At exit a table of the captured calls goes to stderr.")
    run.add_argument("--otlp", metavar="URL",
                     help="OTLP/HTTP endpoint receiving the spans (a bare base URL gets /v1/traces)")
    run.add_argument("--pii", choices=_config.PII_MODES, default="mask",
                     help="mask personal data and secrets before export (default) or send as is")
    run.add_argument("--out", metavar="DIR",
                     help="folder for the OTLP bodies (when no endpoint) and the capture envelopes")
    run.add_argument("argv", nargs=argparse.REMAINDER, metavar="COMMAND [ARGS...]")
    return parser


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    command = args.argv[1:] if args.argv[:1] == ["--"] else args.argv
    if not command:
        _parser().error("run: a COMMAND to run is required")
    config = _config.load(args.otlp, pii_mode=args.pii, out_dir=args.out)
    env = dict(os.environ)
    env.update(_config.to_environ(config))
    path = env.get("PYTHONPATH")
    env["PYTHONPATH"] = _BOOTSTRAP + (os.pathsep + path if path else "")
    env[ENV_SUMMARY_CLAIM] = os.path.join(
        tempfile.gettempdir(), f"nimbet-run-{os.getpid()}-{secrets.token_hex(4)}.summary")
    # Printed here, once: to_environ marks them reported for the whole tree.
    _config.report_warnings(config)
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execvpe(command[0], command, env)
    except FileNotFoundError:
        print(f"nimbet: {command[0]}: command not found", file=sys.stderr)
        return EXIT_NOT_FOUND
    except OSError as e:
        print(f"nimbet: {command[0]}: {e.strerror}", file=sys.stderr)
        return EXIT_NOT_EXECUTABLE
    return 0  # not reached: exec replaced this process


if __name__ == "__main__":
    sys.exit(main())
