"""Started by `nimbet run` through PYTHONPATH in every Python process that
inherits its environment: chains to the `sitecustomize` that would have been
imported without this one (Debian ships one), then starts capture from the
environment. Nothing here may stop the program from starting."""
import os
import sys


def _chain() -> None:
    import importlib

    here = os.path.dirname(os.path.abspath(__file__))
    ours = sys.modules.pop("sitecustomize", None)
    saved = sys.path[:]
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != here]
    try:
        importlib.import_module("sitecustomize")
    except ImportError:
        pass
    except Exception as e:  # as site.py does for a failing sitecustomize
        print(f"Error in sitecustomize; set PYTHONVERBOSE for traceback:\n{type(e).__name__}: {e}",
              file=sys.stderr)
    finally:
        sys.path[:] = saved
        if ours is not None:
            sys.modules["sitecustomize"] = ours


def _start() -> None:
    try:
        from nimbet_sdk import capture
    except Exception:
        # Another interpreter, without nimbet installed: it runs uncaptured.
        return
    capture._from_environment()


_chain()
_start()
