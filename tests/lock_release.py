"""Proof that a call releases the interpreter lock: another thread makes
progress while it runs (no timing assertion)."""

import sys
import threading
import time


def counter_moves_during(call) -> bool:
    """With a huge switch interval the main thread gives up the lock only when
    it releases it; the counter thread yields with sleep(0), so any progress
    between the two reads happened inside `call`. A busy machine may give the
    counter no CPU during one call; a lock held throughout keeps it still on
    every attempt."""
    counter = [0]
    stop = threading.Event()
    started = threading.Event()

    def spin():
        started.set()
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)

    old = sys.getswitchinterval()
    worker = threading.Thread(target=spin)
    worker.start()
    started.wait()
    sys.setswitchinterval(1000)
    try:
        time.sleep(0.01)  # hand the lock over once so the worker is spinning
        for _ in range(20):
            before = counter[0]
            call()
            if counter[0] > before:
                return True
        return False
    finally:
        sys.setswitchinterval(old)
        stop.set()
        worker.join()
