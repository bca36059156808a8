"""A stand-in for the `claude` command-line agent on the Agent SDK's side of
its pipes: answers the SDK's control requests, and for each user message
replays the recorded stream-json lines of one session (claude_session.jsonl,
the agent's own output), then waits for its input to end."""
import json
import os
import sys
import time

SESSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "claude_session.jsonl")


def write(value: dict) -> None:
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def main() -> int:
    with open(SESSION, encoding="utf-8") as f:
        recorded = [line for line in f if line.strip()]
    for line in sys.stdin:
        message = json.loads(line)
        if message.get("type") == "control_request":
            write({"type": "control_response", "response": {
                "subtype": "success", "request_id": message["request_id"], "response": {}}})
        elif message.get("type") == "user":
            for out in recorded:
                time.sleep(0.005)  # distinct times, as a real session has
                sys.stdout.write(out)
                sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
