"""Runs a command with its standard input and output passed through, and
logs both directions as they pass: one JSON line per piece,
{"from_client": bool, "time": float, "data": base64}. The side that started
this process is the client.

    python pipe_recorder.py LOG -- COMMAND [ARGS...]
"""
import base64
import json
import os
import subprocess
import sys
import threading
import time


def main() -> int:
    log_path, command = sys.argv[1], sys.argv[sys.argv.index("--") + 1:]
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
    lock = threading.Lock()
    log = open(log_path, "a", encoding="ascii")

    def record(from_client: bool, data: bytes) -> None:
        with lock:
            log.write(json.dumps({"from_client": from_client, "time": time.time(),
                                  "data": base64.b64encode(data).decode()}) + "\n")
            log.flush()

    def upstream() -> None:
        while data := os.read(0, 65536):
            record(True, data)
            child.stdin.write(data)
        child.stdin.close()

    threading.Thread(target=upstream, daemon=True).start()
    while data := os.read(child.stdout.fileno(), 65536):
        record(False, data)
        os.write(1, data)
    return child.wait()


if __name__ == "__main__":
    sys.exit(main())
