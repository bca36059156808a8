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
    spec = PathFinder.find_spec("sitecustomize", path)
    # Compared by real path: this file reached again through a link must not
    # run itself a second time.
    if spec is None or spec.loader is None or (
            spec.origin and os.path.realpath(spec.origin) == os.path.realpath(__file__)):
        return
    ours = sys.modules.get("sitecustomize")
    module = module_from_spec(spec)
    sys.modules["sitecustomize"] = module
    try:
        spec.loader.exec_module(module)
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
