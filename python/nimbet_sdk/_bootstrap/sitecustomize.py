"""Started by `nimbet run` through PYTHONPATH in every Python process that
inherits its environment: chains to the `sitecustomize` that would have been
imported without this one (Debian ships one), then starts capture from the
environment. Nothing here may stop the program from starting."""
import os
import sys


def _chain() -> None:
    from importlib.machinery import PathFinder
    from importlib.util import module_from_spec

    here = os.path.realpath(os.path.dirname(os.path.abspath(__file__)))
    path = [p for p in sys.path if os.path.realpath(p or os.curdir) != here]
    found = PathFinder.find_spec("sitecustomize", path)
    # Compared by real path: this file reached again through a link must not
    # run itself a second time.
    if found is None or found.loader is None or (
            found.origin and os.path.realpath(found.origin) == os.path.realpath(__file__)):
        return
    ours = sys.modules.get("sitecustomize")
    module = module_from_spec(found)
    sys.modules["sitecustomize"] = module
    try:
        found.loader.exec_module(module)
    except Exception as e:  # reported as site.py reports a failing sitecustomize
        print(f"Error in sitecustomize; set PYTHONVERBOSE for traceback:\n{type(e).__name__}: {e}",
              file=sys.stderr)
    finally:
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
